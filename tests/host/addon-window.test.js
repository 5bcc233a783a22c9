'use strict';
// The desktop add-on inside the real program's window: injected once per document ahead of the
// page's scripts (start page and studio), texts naming the platform the program runs on, logo clicks
// handed to the opener once, portal requests relayed through kv_fetch.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./host-harness.js');
const { TEXTS, as } = require('../web/addon/texts.js');

const skip = h.skipReason() || false;
let session, host, page;

before(async () => {
  if (skip) return;
  session = await h.studioSession();
  ({ host, page } = session);
});

after(async () => {
  if (session) await session.close();
});

// What a page's first script sees, and what the add-on has done by the time the page is complete.
const PROBE = `(${function probe() {
  var s = { flag: window.__vellorWin, fetchNative: /native code/.test(String(window.fetch)),
    openNative: /native code/.test(String(window.open)) };
  try { sessionStorage.setItem('addonProbe:' + location.pathname, JSON.stringify(s)); } catch (e) {}
}})();`;

// Loads `start` in the window with PROBE in front of the first script of each document in `paths`
// (the documents themselves are the program's own, taken from the responses and given back with the
// probe added).
async function loadWithProbe(start, paths, until) {
  const urls = paths.map((p) => h.APP_ORIGIN + p);
  await page.send('Fetch.enable', { patterns: urls.map((urlPattern) => ({ urlPattern, requestStage: 'Response' })) });
  const done = new Promise((resolve, reject) => {
    const left = new Set(urls);
    page.on(async (msg) => {
      if (msg.method !== 'Fetch.requestPaused' || !left.has(msg.params.request.url)) return;
      try {
        const { body, base64Encoded } = await page.send('Fetch.getResponseBody', { requestId: msg.params.requestId });
        const html = Buffer.from(body, base64Encoded ? 'base64' : 'utf8').toString('utf8');
        const probed = html.replace(/<script/i, (m) => `<script>${PROBE}</script>${m}`);
        assert.notEqual(probed, html, 'the document has a script');
        await page.send('Fetch.fulfillRequest', {
          requestId: msg.params.requestId, responseCode: 200,
          responseHeaders: msg.params.responseHeaders.filter((x) => !/^content-(length|encoding)$/i.test(x.name)),
          body: Buffer.from(probed).toString('base64'),
        });
        left.delete(msg.params.request.url);
        if (!left.size) resolve();
      } catch (e) {
        reject(e);
      }
    });
  });
  await page.evaluate(`location.href = ${JSON.stringify(start)}; 1`);
  await done;
  await page.send('Fetch.disable');
  return h.waitFor(() => page.evaluate(until), 'the page after ' + start, { limitMs: 90000 });
}

test('the add-on runs once per document before the page scripts: start page and studio', { skip }, async () => {
  await page.evaluate('sessionStorage.clear(); 1');
  await loadWithProbe('/index.html', ['/index.html', '/vellor-filters/index.html'],
    `location.pathname === '/vellor-filters/index.html' && document.readyState === 'complete'`);
  const r = await page.evaluate(`(async function () {
    var f = document.createElement('iframe');
    f.srcdoc = '<p>L\u00e4uft im Browser</p>';
    var loaded = new Promise(function (res) { f.onload = res; });
    document.body.appendChild(f);
    await loaded;
    var frame = [typeof f.contentWindow.__vellorWin, f.contentDocument.querySelector('p').textContent];
    f.remove();
    return {
      start: JSON.parse(sessionStorage.getItem('addonProbe:/index.html')),
      studio: JSON.parse(sessionStorage.getItem('addonProbe:/vellor-filters/index.html')),
      chip: document.getElementById('ver').textContent,
      footer: document.getElementById('fv').textContent,
      sheets: Array.from(document.querySelectorAll('style')).filter(function (s) {
        return s.textContent.indexOf('vqspinBack') >= 0 && s.textContent.indexOf('.vq-wa') >= 0; }).length,
      flag: window.__vellorWin,
      frame: frame
    };
  })()`);
  const before = { flag: 1, fetchNative: false, openNative: false };
  assert.deepEqual(r, {
    start: before, studio: before,
    chip: 'Linux · 1.0.0', footer: 'Vellor Filters · Version 1.0.0 · Linux', sheets: 1, flag: 1,
    frame: ['undefined', 'Läuft im Browser'],
  });
});

// The program runs on Linux and hands that word to the add-on: the rules write it wherever they name the
// platform, in the studio's own texts and in texts a page adds.
test('the text rules name the platform the program runs on: Linux', { skip }, async () => {
  await h.waitFor(() => page.evaluate(`location.pathname === '/vellor-filters/index.html' && document.readyState === 'complete'`), 'the studio');
  const got = await page.evaluate(`(async function (texts) {
    var box = document.createElement('div');
    box.id = 'ruleTable';
    texts.forEach(function (t, i) { var p = document.createElement('p'); p.id = 'rt' + i; p.textContent = t; box.appendChild(p); });
    document.body.appendChild(box);
    await new Promise(function (r) { setTimeout(r, 0); });
    var out = texts.map(function (t, i) { return document.getElementById('rt' + i).textContent; });
    box.remove();
    return { platform: window.__vellorPlatform, texts: out,
      chip: document.getElementById('ver').textContent, footer: document.getElementById('fv').textContent };
  })(${JSON.stringify(TEXTS.map(([input]) => input))})`);
  assert.equal(got.platform, 'Linux');
  assert.equal(got.chip, 'Linux · 1.0.0');
  assert.equal(got.footer, 'Vellor Filters · Version 1.0.0 · Linux');
  for (const [i, [input, want]] of TEXTS.entries()) assert.equal(got.texts[i], as(want, 'Linux'), `input ${JSON.stringify(input)}`);
});

test('a click on the studio logo hands exactly one address to the opener', { skip }, async () => {
  await h.waitFor(() => page.evaluate(`location.pathname === '/vellor-filters/index.html' && document.readyState === 'complete'`), 'the studio');
  const rect = await page.evaluate(`(function () { var r = document.getElementById('logo').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2, href: document.getElementById('logo').href }; })()`);
  const before = host.opened().length;
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: rect.x, y: rect.y, button: 'left', clickCount: 1 });
  }
  // A second address after the click, through the same command: once it is logged, everything the
  // click sent is logged before it.
  await page.evaluate(`window.open('https://example.com/after-the-click'); 1`);
  await h.waitFor(() => host.opened().length >= before + 2, 'the opener log');
  assert.deepEqual(host.opened().slice(before), [rect.href, 'https://example.com/after-the-click']);
  assert.equal(await page.evaluate('location.pathname'), '/vellor-filters/index.html');
  const pages = (await host.targets()).filter((t) => t.type === 'page');
  assert.equal(pages.length, 1);
});

// Without a portal the test build can reach, the relay's answer is its failure text, naming the
// address it tried; either way the request went through kv_fetch and not through the page's own fetch
// (which would reach the app's loopback server and give a Response carrying its address).
test('a page fetch of /api/... goes through kv_fetch, not the page\'s own fetch', { skip }, async () => {
  const r = await page.evaluate(`fetch('/api/ping?x=1#frag', { method: 'post', body: 'hallo' }).then(
    function (res) { return { response: true, status: res.status, url: res.url }; },
    function (e) { return { response: false, kind: typeof e, text: String(e) }; })`);
  if (r.response) assert.deepEqual(r, { response: true, status: r.status, url: '' });
  else {
    assert.equal(r.kind, 'string');
    // the network failure names the address the add-on built: portal + path + query, no fragment
    assert.ok(r.text.includes('(https://kv-portal.wolkenbucht.orvantek.studio/api/ping?x=1)'), r.text);
  }
});

// A HEIC photo (made with ImageMagick, built with libheif on Debian) chosen in the studio: the engine has no
// HEIC decoder, and the message names only the formats that open here.
test('a HEIC photo in the window: the message names only JPG and PNG', { skip }, async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { execFileSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-heic-'));
  try {
    const file = path.join(dir, 'Handyfoto.heic');
    execFileSync('convert', ['-size', '64x48', 'xc:#3366cc', file]);
    assert.equal(fs.readFileSync(file).toString('latin1', 4, 12), 'ftypheic');
    await h.waitFor(() => page.evaluate(`location.pathname === '/vellor-filters/index.html' && document.readyState === 'complete'`), 'the studio');
    await h.waitFor(() => page.evaluate("document.querySelectorAll('#filters .fl').length === 31"), 'the filter grid');
    const badge = await page.evaluate("document.getElementById('badge').textContent");
    await page.evaluate("document.getElementById('st').textContent = ''; 1");
    const r = await page.send('Runtime.evaluate', { expression: "document.getElementById('file')" });
    await page.send('DOM.setFileInputFiles', { files: [file], objectId: r.result.objectId });
    const st = await h.waitFor(() => page.evaluate(`(() => { const s = document.getElementById('st');
      return s.textContent ? [s.className, s.textContent] : null; })()`), 'the message');
    assert.deepEqual(st, ['st er', 'Dieses Bild kann hier nicht gelesen werden. JPG oder PNG funktionieren.']);
    assert.equal(await page.evaluate("document.getElementById('badge').textContent"), badge, 'the source before stays');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
