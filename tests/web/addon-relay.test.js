'use strict';
// Desktop add-on, first half: fetch relay, window.open, outside links, run-once guard.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, ORIGIN } = require('./harness.js');
const { ADDON, KV, OTHER, openPage, html } = require('./addon/util.js');

let env;
let P; // one page for the table-driven cases
before(async () => {
  env = await launch();
  P = await openPage(env, {
    url: '/fx/relay.html',
    pages: {
      '/fx/relay.html': html('<p>relay</p>',
        // a page script sees the add-on already installed
        '<script>window.__seenAtStart = { flag: window.__vellorWin, open: /native code/.test(String(window.open)),' +
        ' fetch: /native code/.test(String(window.fetch)) };</script>'),
    },
  });
});
after(async () => { await env.close(); });

// Runs one fetch in the page; returns the kv_fetch arguments sent (or null) and what the page got.
async function run(expr, next = null) {
  return P.page.evaluate(async ({ expr, next }) => {
    window.__calls.length = 0;
    window.__kvNext = next;
    let got;
    try {
      const r = await (0, eval)(expr);
      const bytes = new Uint8Array(await r.arrayBuffer());
      got = { status: r.status, ok: r.ok, statusText: r.statusText, url: r.url, hasBody: r.body !== null,
        type: r.headers.get('content-type'), bytes: Array.from(bytes), text: new TextDecoder().decode(bytes) };
    } catch (e) {
      got = { rejected: typeof e === 'string' ? { text: e } : { name: e && e.name } };
    }
    const kv = window.__calls.filter((c) => c.c === 'kv_fetch');
    return { sent: kv.length ? kv.map((c) => c.a) : null, got };
  }, { expr, next });
}

test('script form: one plain function expression, called at once, sloppy mode, ASCII only', () => {
  const src = ADDON.trim();
  assert.match(src, /^\(function \(\) \{/);
  assert.match(src, /\}\)\(\);$/);
  assert.doesNotMatch(src, /[^\x00-\x7f]/);
  // code without strings and comments
  const code = src.replace(/'(?:\\.|[^'\\\n])*'|\/\*[\s\S]*?\*\/|(^|[^\\:])\/\/[^\n]*/g, '$1');
  for (const bad of [/use strict/, /=>/, /\b(let|const|class|import|export|async|await)\b/, /`/]) assert.doesNotMatch(code, bad);
});

test('the add-on is installed before the page scripts run', async () => {
  const seen = await P.page.evaluate(() => window.__seenAtStart);
  assert.deepEqual(seen, { flag: 1, open: false, fetch: false });
});

const REQ = (url, extra = {}) => ({ url: KV + url, method: 'GET', body: null, headers: {}, ...extra });
const relayCases = [
  ['relative path with query and fragment', "fetch('/api/x?y=1#top')", REQ('/api/x?y=1')],
  ['absolute same-origin address', `fetch('${ORIGIN}/api/abs')`, REQ('/api/abs')],
  ['functions path', "fetch('/.netlify/functions/f?a=b')", REQ('/.netlify/functions/f?a=b')],
  ['URL object', "fetch(new URL('/api/u', location.href))", REQ('/api/u')],
  ['lower-case method', "fetch('/api/p', { method: 'post', body: '{\"a\":1}' })",
    REQ('/api/p', { method: 'POST', body: '{"a":1}' })],
  ['any other method name', "fetch('/api/p', { method: 'custom' })", REQ('/api/p', { method: 'CUSTOM' })],
  ['empty text body is kept', "fetch('/api/p', { method: 'PUT', body: '' })", REQ('/api/p', { method: 'PUT', body: '' })],
  ['form data body', "(() => { const f = new FormData(); f.append('a', '1'); return fetch('/api/b', { method: 'POST', body: f }); })()",
    REQ('/api/b', { method: 'POST' })],
  ['Blob body', "fetch('/api/b', { method: 'POST', body: new Blob(['x']) })", REQ('/api/b', { method: 'POST' })],
  ['ArrayBuffer body', "fetch('/api/b', { method: 'POST', body: new ArrayBuffer(4) })", REQ('/api/b', { method: 'POST' })],
  ['stream body', "fetch('/api/b', { method: 'POST', body: new ReadableStream(), duplex: 'half' })", REQ('/api/b', { method: 'POST' })],
  ['URLSearchParams body', "fetch('/api/b', { method: 'POST', body: new URLSearchParams('a=1') })", REQ('/api/b', { method: 'POST' })],
  ['headers as list of pairs', "fetch('/api/h', { headers: [['X-A', '1'], ['x-B', '2']] })", REQ('/api/h', { headers: { 'x-a': '1', 'x-b': '2' } })],
  ['headers as Headers object', "fetch('/api/h', { headers: new Headers({ 'X-Token': 't', Accept: 'application/json' }) })",
    REQ('/api/h', { headers: { 'x-token': 't', accept: 'application/json' } })],
  ['headers as plain object', "fetch('/api/h', { headers: { 'Content-Type': 'text/plain' } })", REQ('/api/h', { headers: { 'content-type': 'text/plain' } })],
  ['headers the platform refuses (bad name)', "fetch('/api/h', { headers: { 'bad name': 'x' } })", REQ('/api/h')],
  ['headers the platform refuses (pair of one)', "fetch('/api/h', { headers: [['only']] })", REQ('/api/h')],
  ['Request input: address and method only', "fetch(new Request('/api/r?q=2', { method: 'PUT', headers: { 'X-R': '1' }, body: 'zz' }))",
    REQ('/api/r?q=2', { method: 'PUT' })],
  ['method in init wins over the Request', "fetch(new Request('/api/r'), { method: 'delete' })", REQ('/api/r', { method: 'DELETE' })],
];

for (const [name, expr, want] of relayCases) {
  test(`relayed: ${name}`, async () => {
    const { sent, got } = await run(expr);
    assert.deepEqual(sent, [want]);
    assert.equal(got.status, 200);
    assert.equal(got.text, 'ok');
  });
}

const pageCases = [
  ['/api without a slash', "fetch('/api')", '/api', 'GET'],
  ['/apix', "fetch('/apix/y')", '/apix/y', 'GET'],
  ['/.netlifyx/', "fetch('/.netlifyx/f')", '/.netlifyx/f', 'GET'],
  ['other origin', `fetch('${OTHER}/api/x')`, OTHER + '/api/x', 'GET'],
  ['same host, other port', `fetch('${ORIGIN}:8080/api/x')`, ORIGIN + ':8080/api/x', 'GET'],
  ['method that is not text falls back with all arguments', "fetch('/api/m', { method: 5 })", '/api/m', '5'],
  ['bridge missing falls back', "(() => { const b = window.__HOST_BRIDGE__; delete window.__HOST_BRIDGE__;" +
    " try { return fetch('/api/nb', { method: 'post' }); } finally { window.__HOST_BRIDGE__ = b; } })()", '/api/nb', 'POST'],
];

for (const [name, expr, where, method] of pageCases) {
  test(`not relayed: ${name}`, async () => {
    const { sent, got } = await run(expr);
    assert.equal(sent, null);
    const answer = JSON.parse(got.text);
    assert.equal(answer.by, 'page');
    assert.equal(answer.url, where.startsWith('/') ? ORIGIN + where : where);
    assert.equal(answer.method, method);
  });
}

const b64 = (s) => Buffer.from(s).toString('base64');
const responseCases = [
  ['binary body and headers', { status: 200, headers: { 'content-type': 'image/png' }, body: Buffer.from([0, 255, 128, 10]).toString('base64') },
    { status: 200, ok: true, statusText: '', url: '', hasBody: true, type: 'image/png', bytes: [0, 255, 128, 10] }],
  ['portal 404 with its body', { status: 404, headers: { 'content-type': 'application/json' }, body: b64('{"error":"nope"}') },
    { status: 404, ok: false, type: 'application/json', text: '{"error":"nope"}' }],
  ['500 is a response', { status: 500, headers: {}, body: b64('kaputt') }, { status: 500, ok: false, text: 'kaputt' }],
  ['204 without a body', { status: 204, headers: {}, body: '' }, { status: 204, ok: true, hasBody: false, bytes: [] }],
  ['205 without a body', { status: 205, headers: {}, body: '' }, { status: 205, hasBody: false, bytes: [] }],
  ['304 without a body', { status: 304, headers: { etag: '"a"' }, body: '' }, { status: 304, ok: false, hasBody: false, bytes: [] }],
  ['UTF-8 text survives', { status: 200, headers: { 'content-type': 'text/plain; charset=utf-8' }, body: b64('Grüße · ✓') },
    { text: 'Grüße · ✓' }],
  ['host refusal rejects with its text', { reject: 'nicht erlaubt' }, { rejected: { text: 'nicht erlaubt' } }],
  ['invalid Base64 rejects', { status: 200, headers: {}, body: '###' }, { rejected: { name: 'InvalidCharacterError' } }],
  ['status the platform refuses rejects', { status: 99, headers: {}, body: '' }, { rejected: { name: 'RangeError' } }],
  ['status 0 rejects, never resolves', { status: 0, headers: {}, body: btoa('x') }, { rejected: { name: 'RangeError' } }],
  ['the host\'s text for an answer it cannot report rejects with that text',
    { reject: 'invalid HTTP status 600 in the response (https://kv-portal.wolkenbucht.orvantek.studio/api/resp)' },
    { rejected: { text: 'invalid HTTP status 600 in the response (https://kv-portal.wolkenbucht.orvantek.studio/api/resp)' } }],
];

for (const [name, reply, want] of responseCases) {
  test(`response: ${name}`, async () => {
    const { sent, got } = await run("fetch('/api/resp')", reply);
    assert.equal(sent.length, 1);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, k);
  });
}

test('relayed fetches in flight settle independently, in any order', async () => {
  const out = await P.page.evaluate(async () => {
    window.__calls.length = 0;
    const pending = [];
    const saved = window.__HOST_BRIDGE__;
    window.__HOST_BRIDGE__ = { sendCommand: (c, a) => new Promise((res) => pending.push({ a, res })) };
    const one = fetch('/api/one');
    const two = fetch('/api/two');
    window.__HOST_BRIDGE__ = saved;
    pending[1].res({ status: 201, headers: {}, body: btoa('two') });
    const t2 = await (await two).text();
    pending[0].res({ status: 200, headers: {}, body: btoa('one') });
    const t1 = await (await one).text();
    return { urls: pending.map((p) => p.a.url), t1, t2 };
  });
  assert.deepEqual(out, { urls: [KV + '/api/one', KV + '/api/two'], t1: 'one', t2: 'two' });
});

// window.open: outside addresses go to the opener, everything else to the page's own function.
const openCases = [
  ['outside https address', "window.open('https://example.com/x?a=1#f', '_blank')", { opened: 'https://example.com/x?a=1#f' }],
  ['outside http address, normalised', "window.open('HTTP://Example.COM')", { opened: 'http://example.com/' }],
  ['relative address', "window.open('/fx/relay.html', 'nm')", { window: 'nm' }],
  ['about: address', "window.open('about:blank', 'ab')", { window: 'ab' }],
  ['.localhost address', "window.open('http://foo.localhost:1/', 'lh')", { window: 'lh' }],
  ['localhost address', "window.open('http://localhost:1/', 'lo')", { window: 'lo' }],
  ['no arguments', 'window.open()', { window: '' }],
  ['unparsable address goes to the page function', "window.open('http://[bad')", { error: 'SyntaxError' }],
];

for (const [name, expr, want] of openCases) {
  test(`window.open: ${name}`, async () => {
    const got = await P.page.evaluate((expr) => {
      window.__calls.length = 0;
      let r;
      try {
        const w = (0, eval)(expr);
        r = w === null ? { nullResult: true } : { window: w.name };
        if (w) w.close();
      } catch (e) {
        r = { error: e.name };
      }
      r.calls = window.__calls;
      return r;
    }, expr);
    if (want.opened) {
      assert.deepEqual(got, { nullResult: true, calls: [{ c: 'open_external', a: { url: want.opened } }] });
    } else {
      assert.deepEqual(got.calls, []);
      if ('window' in want) assert.equal(got.window, want.window);
      else assert.equal(got.error, want.error);
    }
  });
}

// Links: what the opener got, whether the default was cancelled when the page's own bubble listener
// ran (it still runs), and that the page did not navigate.
const LINKS = [
  ['outside link', 'href="https://example.com/a b"', 'https://example.com/a%20b'],
  ['outside link, target _blank', 'href="https://example.com/t" target="_blank"', 'https://example.com/t'],
  ['outside link, target _self', 'href="http://example.org/s" target="_self"', 'http://example.org/s'],
  ['protocol-relative outside link', 'href="//example.net/p"', 'http://example.net/p'],
  ['outside link with download attribute', 'href="https://example.com/f.png" download', null],
  ['localhost link', 'href="http://localhost:3000/x"', null],
  ['.localhost link', 'href="http://other.localhost/x"', null],
  ['app origin link', `href="${ORIGIN}/fx/relay.html#x"`, null],
  ['relative link', 'href="inside.html"', null],
  ['mailto link', 'href="mailto:info@example.com"', null],
  ['tel link', 'href="tel:+4912345"', null],
  ['data link', 'href="data:text/plain,hi"', null],
  ['unparsable link', 'href="http://[bad"', null],
];

test('link rule: outside links go to the opener once, the rest keep their default', async () => {
  const { page } = await openPage(env, {
    url: '/fx/links.html',
    pages: {
      '/fx/links.html': html(LINKS.map(([, attrs], i) => `<a id="l${i}" ${attrs}><span>Link ${i}</span></a><br>`).join('') +
        '<script>window.__seen = []; document.addEventListener("click", function (e) {' +
        ' window.__seen.push(e.defaultPrevented); e.preventDefault(); });</script>'),
    },
  });
  for (const [i, [name, , want]] of LINKS.entries()) {
    await page.evaluate(() => { window.__calls.length = 0; window.__seen.length = 0; });
    await page.click(`#l${i} span`);
    const got = await page.evaluate(() => ({ calls: window.__calls, seen: window.__seen, at: location.pathname }));
    assert.equal(got.at, '/fx/links.html', name);
    assert.deepEqual(got.seen, [want !== null], name);
    assert.deepEqual(got.calls, want ? [{ c: 'open_external', a: { url: want } }] : [], name);
  }
  await page.context().close();
});

test('link rule: an outside link with target _self does not navigate without help from the page', async () => {
  const { page, calls } = await openPage(env, {
    url: '/fx/nav.html',
    pages: { '/fx/nav.html': html('<a id="a" href="https://example.com/away">weg</a>') },
  });
  await page.click('#a');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(page.url(), ORIGIN + '/fx/nav.html');
  assert.deepEqual(await calls(), [{ c: 'open_external', a: { url: 'https://example.com/away' } }]);
  await page.context().close();
});

test('a missing bridge: outside link is still cancelled, window.open still returns null, nothing thrown', async () => {
  const { page } = await openPage(env, {
    bridge: false,
    url: '/fx/nob.html',
    pages: { '/fx/nob.html': html('<a id="a" href="https://example.com/away">weg</a>') },
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.click('#a');
  const r = await page.evaluate(() => ({ open: window.open('https://example.com/'), at: location.pathname }));
  assert.deepEqual(r, { open: null, at: '/fx/nob.html' });
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a second run of the script in the same document changes nothing', async () => {
  const { page } = await openPage(env, {
    url: '/fx/twice.html',
    pages: { '/fx/twice.html': html('<a id="a" href="https://example.com/once">x</a><p id="p">Läuft im Browser</p>') },
  });
  await page.evaluate(() => {
    window.__before = { open: window.open, fetch: window.fetch, styles: document.querySelectorAll('style').length };
  });
  await page.addScriptTag({ content: ADDON });
  const r = await page.evaluate(async () => {
    window.__calls.length = 0;
    document.getElementById('a').click();
    await (await fetch('/api/twice')).text();
    return {
      sameOpen: window.open === window.__before.open, sameFetch: window.fetch === window.__before.fetch,
      styles: document.querySelectorAll('style').length - window.__before.styles,
      calls: window.__calls.map((c) => c.c), p: document.getElementById('p').textContent,
    };
  });
  assert.deepEqual(r, { sameOpen: true, sameFetch: true, styles: 0, calls: ['open_external', 'kv_fetch'], p: 'Läuft in der App' });
  await page.context().close();
});
