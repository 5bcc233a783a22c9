'use strict';
// A page fetch of /api/... in the real window, relayed through kv_fetch to a local HTTPS portal that
// stands in for the real one (test build only: --portal-connect-to and --portal-roots), and back to
// the page as a Response with the portal's status, headers and body.
const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const zlib = require('node:zlib');
const h = require('./host-harness.js');

const PORTAL_HOST = 'kv-portal.wolkenbucht.orvantek.studio';
const skip = h.skipReason() || false;
let session, host, page, portal;
const seen = []; // what the portal received, in order

// The relay tests' certificates from the build; made afresh when that build has none.
function certDir() {
  const built = path.join(h.BUILD, 'tests', 'relay', 'certs');
  if (fs.existsSync(path.join(built, 'stamp'))) return built;
  const dir = path.join(h.tempHome(), 'certs');
  execFileSync('sh', [path.join(__dirname, '..', 'relay', 'make_certs.sh'), dir], { stdio: 'ignore' });
  return dir;
}

function startPortal(certs) {
  const server = https.createServer(
    { key: fs.readFileSync(path.join(certs, 'portal.key')), cert: fs.readFileSync(path.join(certs, 'portal.pem')) },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        seen.push({
          method: req.method,
          url: req.url,
          headers: req.headers,
          body: Buffer.concat(chunks).toString('utf8'),
          servername: req.socket.servername,
        });
        const p = new URL(req.url, 'https://' + PORTAL_HOST).pathname;
        if (p === '/api/ping') {
          res.writeHead(201, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Portal-Reply': 'pong' });
          res.end('pong: gr\u00fc\u00df dich');
        } else if (p === '/api/cut') {
          res.socket.end('HTTP/1.1 200 OK\r\nX-A: b\r\n');  // closed inside the head
        } else if (p === '/api/odd') {
          res.socket.end('HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nhi');
        } else if (p === '/api/gzip') {
          res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'GZIP' });
          res.end(zlib.gzipSync('entpackt'));
        } else if (p === '/api/empty') {
          res.writeHead(204, { 'X-Empty': 'yes' });
          res.end();
        } else {
          res.writeHead(404, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: 'not found', path: p }));
        }
      });
    },
  );
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  if (skip) return;
  const certs = certDir();
  portal = await startPortal(certs);
  session = await h.studioSession({
    args: [`--portal-connect-to=127.0.0.1:${portal.address().port}`, `--portal-roots=${path.join(certs, 'ca.pem')}`],
  });
  ({ host, page } = session);
});

after(async () => {
  if (session) await session.close();
  if (portal) {
    portal.closeAllConnections();
    await new Promise((r) => portal.close(r));
  }
});

beforeEach(() => {
  seen.length = 0;
});

// Runs `call` (a fetch expression) in the page and describes the Response it gave, or the rejection.
function pageFetch(call) {
  return page.evaluate(`(${call}).then(async function (r) {
    var headers = {};
    r.headers.forEach(function (v, k) { headers[k] = v; });
    var hadBody = r.body !== null;
    return { status: r.status, ok: r.ok, url: r.url, headers: headers, hadBody: hadBody, text: await r.text() };
  }, function (e) { return { rejected: String(e) }; })`);
}

test('a POST with body and header comes back as the portal\'s status, headers and body', { skip }, async () => {
  const r = await pageFetch(`fetch('/api/ping?x=1#frag', { method: 'POST', body: 'hi', headers: { 'X-Test': '1' } })`);
  assert.equal(r.rejected, undefined, r.rejected);
  assert.equal(r.status, 201);
  assert.equal(r.ok, true);
  assert.equal(r.headers['x-portal-reply'], 'pong');
  assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(r.text, 'pong: gr\u00fc\u00df dich');
  // a Response made in the page, not one the page's own fetch got from the app's server
  assert.equal(r.url, '');

  assert.equal(seen.length, 1);
  const got = seen[0];
  assert.equal(got.method, 'POST');
  assert.equal(got.url, '/api/ping?x=1');
  assert.equal(got.body, 'hi');
  assert.equal(got.headers['x-test'], '1');
  // the portal's own name, both in the request and in the TLS handshake
  assert.equal(got.headers.host, PORTAL_HOST);
  assert.equal(got.servername, PORTAL_HOST);
});

test('a 404 answer with a JSON body reaches the page as a Response, not a rejection', { skip }, async () => {
  const r = await page.evaluate(`fetch('/api/missing?id=7').then(async function (r) {
    return { status: r.status, ok: r.ok, type: r.headers.get('content-type'), json: await r.json() };
  }, function (e) { return { rejected: String(e) }; })`);
  assert.deepEqual(r, {
    status: 404,
    ok: false,
    type: 'application/json',
    json: { error: 'not found', path: '/api/missing' },
  });
  assert.equal(seen.length, 1);
  assert.equal(seen[0].method, 'GET');
  assert.equal(seen[0].url, '/api/missing?id=7');
  assert.equal(seen[0].body, '');
});

test('a 204 answer resolves with no body', { skip }, async () => {
  const r = await pageFetch(`fetch('/api/empty', { method: 'DELETE' })`);
  assert.equal(r.rejected, undefined, r.rejected);
  assert.equal(r.status, 204);
  assert.equal(r.ok, true);
  assert.equal(r.hadBody, false);
  assert.equal(r.text, '');
  assert.equal(r.headers['x-empty'], 'yes');
  assert.equal(seen.length, 1);
  assert.equal(seen[0].method, 'DELETE');
  assert.equal(seen[0].url, '/api/empty');
});

test('an answer cut inside its head or with a status past 599 rejects the page\'s fetch with the host\'s text', { skip }, async () => {
  const base = `https://${PORTAL_HOST}`;
  assert.deepEqual(await pageFetch(`fetch('/api/cut')`),
    { rejected: `incomplete response: the connection closed inside the header block (${base}/api/cut)` });
  assert.deepEqual(await pageFetch(`fetch('/api/odd')`),
    { rejected: `invalid HTTP status 600 in the response (${base}/api/odd)` });
  assert.deepEqual(seen.map((s) => s.url), ['/api/cut', '/api/odd']);
  // The page goes on fetching.
  assert.equal((await pageFetch(`fetch('/api/ping')`)).status, 201);
});

test('a gzip answer labelled in capitals arrives decoded', { skip }, async () => {
  const r = await pageFetch(`fetch('/api/gzip')`);
  assert.equal(r.rejected, undefined, r.rejected);
  assert.equal(r.text, 'entpackt');
  assert.equal(r.headers['content-encoding'], undefined);
});

test('without the test root the compiled-in roots refuse the local portal', { skip }, async () => {
  const other = await h.launchHost({
    display: session.display.display,
    home: h.tempHome(),
    args: [`--portal-connect-to=127.0.0.1:${portal.address().port}`],
  });
  let cdp;
  try {
    cdp = await other.page();
    await h.waitFor(() => cdp.evaluate('document.readyState === "complete"'), 'the second studio to load');
    const r = await cdp.evaluate(`fetch('/api/ping?x=2').then(function (r) { return { status: r.status }; },
      function (e) { return { rejected: String(e) }; })`);
    assert.equal(typeof r.rejected, 'string', JSON.stringify(r));
    assert.match(r.rejected, /SSL certificate problem/);
    assert.ok(r.rejected.includes(`(https://${PORTAL_HOST}/api/ping?x=2)`), r.rejected);
    assert.deepEqual(seen, []);
  } finally {
    if (cdp) cdp.close();
    await other.kill();
  }
});

// The portal switches exist in the test build only.
test('the shipped program carries none of the test build\'s portal switches', { skip }, () => {
  const shipped = fs.readFileSync(h.PROGRAM);
  const testhost = fs.readFileSync(h.TESTHOST);
  for (const text of ['--portal-connect-to=', '--portal-roots=']) {
    assert.ok(testhost.includes(text), `the test build knows ${text}`);
    assert.ok(!shipped.includes(text), `the shipped program contains ${text}`);
  }
});
