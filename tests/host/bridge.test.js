'use strict';
// The command bridge, the permission check, the URL opener and the navigation policy, driven through
// the real program's window; and the loopback server's Host check.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { PNG } = require('playwright-core/lib/utilsBundle');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;
let session, home, host, page, other, otherPort;

before(async () => {
  if (skip) return;
  // A page of another origin that the navigation policy lets into the window (a .localhost host).
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>other</title><script>window.bridgeAtParse = typeof window.__HOST_BRIDGE__</script>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  otherPort = other.address().port;
  session = await h.studioSession();
  ({ home, host, page } = session);
});

after(async () => {
  if (session) await session.close();
  if (other) other.close();
});

function get(port, hostHeader, path = '/index.html', method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, headers: { Host: hostHeader } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the loopback server answers the app host only', { skip }, async () => {
  const port = await host.serverPort();
  const ok = await get(port, 'vellor.localhost');
  assert.equal(ok.status, 200);
  assert.match(ok.body, /location\.replace/);
  for (const foreign of ['evil.example', `127.0.0.1:${port}`, 'vellor.localhost.evil.example', 'other.localhost']) {
    assert.equal((await get(port, foreign)).status, 403, foreign);
  }
  assert.equal((await get(port, 'vellor.localhost', '/index.html', 'POST')).status, 405);
});

test('application queries are answered', { skip }, async () => {
  assert.deepEqual(await page.sendCommand('app.name', {}), { ok: true, value: 'Vellor Filters' });
  assert.deepEqual(await page.sendCommand('app.version', {}), { ok: true, value: '1.0.0' });
  assert.deepEqual(await page.sendCommand('app.identifier', {}), { ok: true, value: 'studio.orvantek.vellorfilters' });
  const shell = await page.sendCommand('app.shell_version', {});
  assert.equal(shell.ok, true);
  assert.match(shell.value, /\d+\.\d+/);
});

test('granted window queries are answered', { skip }, async () => {
  const [w, hgt] = await page.evaluate('[innerWidth, innerHeight]');
  const expect = {
    'window.title': 'Vellor Filters',
    'window.scale_factor': 1,
    'window.inner_size': { width: w, height: hgt },
    'window.is_maximized': true,
    'window.is_visible': true,
    'window.is_fullscreen': false,
    'window.is_minimized': false,
    'webview.webview_size': { width: w, height: hgt },
  };
  for (const [name, value] of Object.entries(expect)) {
    assert.deepEqual(await page.sendCommand(name, {}), { ok: true, value }, name);
  }
  const monitors = await page.sendCommand('window.available_monitors', {});
  assert.equal(monitors.ok, true);
  assert.deepEqual(monitors.value[0].size, { width: 1280, height: 800 });
  const current = await page.sendCommand('window.current_monitor', {});
  assert.deepEqual(current.value.size, { width: 1280, height: 800 });
  for (const name of ['window.outer_size', 'window.inner_position', 'window.outer_position', 'window.is_focused']) {
    assert.equal((await page.sendCommand(name, {})).ok, true, name);
  }
  const other = await page.sendCommand('window.title', { label: 'settings' });
  assert.deepEqual(other, { ok: false, error: 'window not found: settings' });
  const pathJoin = await page.sendCommand('path.join', { paths: ['a', 'b'] });
  assert.equal(pathJoin.ok, false);
  assert.match(pathJoin.error, /not supported/);
});

test('commands outside the permission set are refused with a text naming them', { skip }, async () => {
  for (const name of ['window.close', 'window.set_size', 'window.hide', 'window.set_position', 'window.start_dragging',
    'window.minimize', 'app.exit', 'webview.create_webview', 'open_path']) {
    const r = await page.sendCommand(name, { label: 'main', path: '/etc/passwd' });
    assert.equal(r.ok, false, name);
    assert.match(r.error, new RegExp(`Command ${name.replace('.', '\\.')} not allowed`), name);
  }
  assert.equal(await page.evaluate('innerWidth > 0 && document.visibilityState'), 'visible');
});

test('open_external opens exactly the addresses of its scope', { skip }, async () => {
  const table = [
    ['https://example.com/a?b=1#c', true],
    ['http://example.org/', true],
    ['mailto:studio@example.com', true],
    ['tel:+4930123456', true],
    ['file:///etc/passwd', false],
    ['HTTPS://example.com/', false],
    ['javascript:alert(1)', false],
    ['ftp://example.com/', false],
  ];
  for (const [url, opens] of table) {
    const r = await page.sendCommand('open_external', { url });
    assert.equal(r.ok, opens, `${url}: ${r.error}`);
    if (!opens) assert.match(r.error, /Not allowed to open url/);
  }
  assert.deepEqual(host.opened(), table.filter(([, opens]) => opens).map(([url]) => url));
});

test('kv_fetch reaches the application handler; other names are not found', { skip }, async () => {
  // The relay's own refusal of an address outside the portal proves the call reached handle_invoke.
  assert.deepEqual(await page.sendCommand('kv_fetch', { url: 'https://example.com/', method: 'GET' }), {
    ok: false,
    error: 'nicht erlaubt',
  });
  const missingUrl = await page.sendCommand('kv_fetch', { method: 'GET' });
  assert.equal(missingUrl.ok, false);
  assert.match(missingUrl.error, /url/);
  assert.deepEqual(await page.sendCommand('KV_FETCH', {}), { ok: false, error: 'command KV_FETCH not found' });
  assert.deepEqual(await page.sendCommand('kv_fetch ', {}), { ok: false, error: 'command kv_fetch  not found' });
  // A name of a megabyte comes back cut at 200 bytes, in the refusal and in the not-found text.
  const long = 'x'.repeat(1 << 20);
  assert.deepEqual(await page.sendCommand('window.' + long, {}),
    { ok: false, error: `Command window.${long.slice(0, 193)}\u2026 not allowed: window "main" has no permission for it` });
  assert.deepEqual(await page.sendCommand(long, {}), { ok: false, error: `command ${long.slice(0, 200)}\u2026 not found` });
  // So are a window label and an address that the host repeats.
  assert.deepEqual(await page.sendCommand('window.title', { label: long }),
    { ok: false, error: `window not found: ${long.slice(0, 200)}\u2026` });
  assert.deepEqual(await page.sendCommand('open_external', { url: 'file:///' + long }),
    { ok: false, error: `Not allowed to open url file:///${long.slice(0, 192)}\u2026` });
});

test('bad calls are rejected in the page without reaching the host', { skip }, async () => {
  const cyclic = await page.evaluate(`(() => { const a = {}; a.self = a;
    return __HOST_BRIDGE__.sendCommand('app.name', a).then(() => 'resolved', (e) => String(e)); })()`);
  assert.match(cyclic, /cannot be sent/);
  assert.match(await page.evaluate(`__HOST_BRIDGE__.sendCommand(42).catch(String)`), /must be a text/);
  assert.equal(await page.evaluate(`(() => { try { window.__HOST_BRIDGE__ = null; } catch (e) {} return typeof __HOST_BRIDGE__.sendCommand; })()`), 'function');
});

// Sends `name` with the argument text that the page expression `textExpr` builds, as a page can by
// handing the bridge its own JSON.stringify for one call; reports {ok, value} or {ok: false, error}.
function sendRaw(name, textExpr) {
  return page.evaluate(`(() => { const text = ${textExpr}; const own = JSON.stringify;
    JSON.stringify = function () { JSON.stringify = own; return text; };
    return __HOST_BRIDGE__.sendCommand(${JSON.stringify(name)}, {})
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })); })()`);
}

const DEEP = (levels) => `'['.repeat(${levels}) + ']'.repeat(${levels})`;
const TOO_DEEP = 'the arguments are nested more than 128 levels deep';

test('a refused call is answered before its arguments are read', { skip }, async () => {
  // Text that is not JSON at all: a refused command gets the refusal, an allowed one the JSON error.
  const refused = await sendRaw('window.close', `'{' + 'x'.repeat(4 << 20)`);
  assert.equal(refused.ok, false);
  assert.match(refused.error, /Command window\.close not allowed/);
  assert.deepEqual(await sendRaw('app.name', `'{' + 'x'.repeat(4 << 20)`), { ok: false, error: 'the arguments are not valid JSON' });
  const deepRefused = await sendRaw('app.exit', DEEP(100000));
  assert.match(deepRefused.error, /Command app\.exit not allowed/);
});

test('arguments nested 100 000 levels deep are refused with a text, and the window goes on', { skip }, async () => {
  const member = `'{"url":"https://kv-portal.wolkenbucht.orvantek.studio/api/x","method":"GET","extra":' + ${DEEP(100000)} + '}'`;
  for (const [name, text] of [['kv_fetch', member], ['kv_fetch', DEEP(100000)], ['window.inner_size', member],
    ['open_external', `'{"url":"https://example.com/","with":' + ${DEEP(100000)} + '}'`]]) {
    assert.deepEqual(await sendRaw(name, text), { ok: false, error: TOO_DEEP }, name);
  }
  // 128 levels are still read: the relay answers with its own argument check.
  const shallow = await sendRaw('kv_fetch', `'{"url":"https://example.com/","method":"GET","extra":' + ${DEEP(127)} + '}'`);
  assert.deepEqual(shallow, { ok: false, error: 'nicht erlaubt' });
  assert.deepEqual(await page.sendCommand('app.name', {}), { ok: true, value: 'Vellor Filters' });
  assert.equal(host.opened().includes('https://example.com/'), false);
});

test('download links are saved under their suggested names in the download folder', { skip }, async () => {
  const save = `new Promise((resolve) => { const c = document.createElement('canvas'); c.width = 3; c.height = 2;
    c.toBlob((b) => { const a = document.createElement('a'); a.href = URL.createObjectURL(b); a.download = 'probe.png';
      document.body.appendChild(a); a.click(); a.remove(); resolve(true); }, 'image/png'); })`;
  const dir = path.join(home, 'Downloads');
  const saved = (name) => {
    const file = path.join(dir, name);
    return fs.existsSync(file) && PNG.sync.read(fs.readFileSync(file));
  };
  await page.evaluate(save);
  const first = await h.waitFor(() => saved('probe.png'), 'probe.png');
  assert.deepEqual([first.width, first.height], [3, 2]);
  await page.evaluate(save);
  await h.waitFor(() => saved('probe (1).png'), 'probe (1).png');  // an existing file is never overwritten
});

test('two saves of one name started together land in two files', { skip }, async () => {
  // Two pictures of different sizes under one name, both links clicked in the same task.
  await page.evaluate(`Promise.all([[5, 1], [7, 2]].map(([w, hgt]) => new Promise((resolve) => {
    const c = document.createElement('canvas'); c.width = w; c.height = hgt; c.toBlob(resolve, 'image/png'); })))
    .then((blobs) => { for (const b of blobs) { const a = document.createElement('a'); a.href = URL.createObjectURL(b);
      a.download = 'together.png'; document.body.appendChild(a); a.click(); a.remove(); } return true; })`);
  const dir = path.join(home, 'Downloads');
  const size = (name) => {
    const file = path.join(dir, name);
    if (!fs.existsSync(file) || fs.statSync(file).size === 0) return null;
    const png = PNG.sync.read(fs.readFileSync(file));
    return `${png.width}x${png.height}`;
  };
  const sizes = await h.waitFor(() => {
    const both = [size('together.png'), size('together (1).png')];
    return both.every(Boolean) && both;
  }, 'both files');
  assert.deepEqual(sizes.sort(), ['5x1', '7x2']);
  await h.waitFor(() => !fs.readdirSync(dir).some((f) => /together.*\.download$/.test(f)), 'the downloads to finish');
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('together')).sort(), ['together (1).png', 'together.png']);
});

test('the bridge object survives a page asking the channel to delete it', { skip }, async () => {
  // The channel publishes QObject's deleteLater; it must not take the bridge away from later pages.
  await page.evaluate(`new Promise((resolve) => { const t = qt.webChannelTransport; const old = t.onmessage;
    t.onmessage = (m) => { const d = JSON.parse(m.data); if (d.id !== 'probe') return old(m);
      const entry = d.data.vellorHost.methods.find((x) => x[0] === 'deleteLater');
      if (entry) t.send(JSON.stringify({ type: 6, object: 'vellorHost', method: entry[1], args: [], id: 'gone' }));
      t.onmessage = old; resolve(!!entry); };
    t.send(JSON.stringify({ type: 3, id: 'probe' })); })`);
  assert.deepEqual(await page.sendCommand('app.name', {}), { ok: true, value: 'Vellor Filters' });
});

test('an outside navigation is cancelled and handed to the default browser', { skip }, async () => {
  const before = host.opened().length;
  await page.evaluate(`location.href = 'https://example.com/path?q=1#frag'; true`);
  await h.waitFor(() => host.opened().length > before, 'the opener');
  assert.equal(host.opened().at(-1), 'https://example.com/path?q=1#frag');
  assert.equal(await page.evaluate('location.href'), h.STUDIO_URL);
  // A numeric loopback address is outside as well.
  await page.evaluate(`location.href = 'http://127.0.0.1:${otherPort}/'; true`);
  await h.waitFor(() => host.opened().at(-1) === `http://127.0.0.1:${otherPort}/`, 'the opener');
  assert.equal(await page.evaluate('location.href'), h.STUDIO_URL);
});

// From the page's own script, or (`typed`) as the user would (a top-level data address cannot be opened
// by a page script in Chromium at all).
async function navigate(url, { expected = url, typed = false } = {}) {
  if (typed) await page.send('Page.navigate', { url });
  else await page.evaluate(`location.href = ${JSON.stringify(url)}; true`);
  await h.waitFor(async () => (await page.evaluate('location.href')) === expected && 
    (await page.evaluate('document.readyState')) === 'complete', `navigation to ${url}`);
}

test('a page of another origin gets no command at all', { skip }, async () => {
  const url = `http://other.localhost:${otherPort}/`;
  await navigate(url);  // a .localhost address goes ahead
  // The bridge is there before the page's own scripts, but the host refuses every call.
  assert.equal(await page.evaluate('window.bridgeAtParse'), 'object');
  for (const [name, args] of [['kv_fetch', { url: 'https://example.com/', method: 'GET' }], ['app.name', {}],
    ['window.title', {}], ['open_external', { url: 'https://example.com/' }]]) {
    const r = await page.sendCommand(name, args);
    assert.equal(r.ok, false, name);
    assert.match(r.error, /is not part of the application/, name);
  }
  // Its arguments are never read: deep or broken text gets the same refusal.
  for (const text of [DEEP(100000), `'{' + 'x'.repeat(4 << 20)`]) {
    const r = await sendRaw('kv_fetch', text);
    assert.equal(r.ok, false);
    assert.match(r.error, /is not part of the application/);
  }
});

test('about:blank and data addresses go ahead', { skip }, async () => {
  const opened = host.opened().length;
  await navigate('about:blank');
  await navigate('data:text/html,<p>hello</p>', { typed: true });
  assert.equal(await page.evaluate('document.body.textContent'), 'hello');
  const r = await page.sendCommand('app.name', {});
  assert.equal(r.ok, false);
  await navigate(h.STUDIO_URL);
  assert.deepEqual(await page.sendCommand('app.name', {}), { ok: true, value: 'Vellor Filters' });
  assert.equal(host.opened().length, opened);
});
