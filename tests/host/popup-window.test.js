'use strict';
// Windows that pages open (window.open, links with target _blank): plain top-level windows titled by
// their page, without the add-on and without the command bridge, under the same navigation policy;
// closed by the user and then gone. Closing window "main" still ends the program.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const http = require('node:http');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;
let session, host, page, display, other, otherPort;

before(async () => {
  if (skip) return;
  // Another page inside the application: a .localhost host that is not the app origin.
  other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset="utf-8"><title>Andere Seite</title><p>anders</p>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  otherPort = other.address().port;
  session = await h.studioSession();
  ({ host, page, display } = session);
});

after(async () => {
  if (session) await session.close();
  if (other) other.close();
});

const pages = async () => (await host.targets()).filter((t) => t.type === 'page');

// The page target that is not among `known` and satisfies `match`.
async function newPage(known, match) {
  return h.waitFor(async () => (await pages()).find((t) => !known.has(t.id) && match(t)), 'the popup\'s page');
}

// Closes a popup the way a user does (Alt+F4 to the window manager) and waits until its page is gone.
async function closeByUser(win, targetId) {
  const gone = async () => !(await pages()).some((t) => t.id === targetId);
  await h.waitFor(async () => {
    if (await gone()) return true;
    try {
      execFileSync('xdotool', ['windowactivate', '--sync', win], { env: display.env });
      execFileSync('xdotool', ['key', 'alt+F4'], { env: display.env });
    } catch { /* already closing */ }
    // A key press can be lost on a busy machine: it is sent again on the next round.
    return h.waitFor(gone, 'the popup to close', { limitMs: 5000 }).catch(() => false);
  }, 'the popup to close after Alt+F4', { limitMs: 90000, everyMs: 500 });
}

// What a popup's page has of the desktop program.
const INSIDE = `({ bridge: typeof window.__HOST_BRIDGE__, channel: typeof window.qt, addon: typeof window.__vellorWin,
  nativeOpen: /native code/.test(String(window.open)), nativeFetch: /native code/.test(String(window.fetch)) })`;

// window.open with a relative, an about: and a .localhost address: each opens a plain window titled
// by its page, which the user closes again.
const OPEN_CASES = [
  { name: 'a relative address', open: () => `window.open('/vellor-filters/index.html#popup')`,
    url: () => h.STUDIO_URL + '#popup', title: 'Vellor Filters – Orvantek' },
  { name: 'about:blank', open: () => `(function () { var w = window.open('about:blank'); w.document.title = 'Notizen'; return w; })()`,
    url: () => 'about:blank', title: 'Notizen' },
  { name: 'a .localhost address', open: () => `window.open('http://other.localhost:${otherPort}/seite')`,
    url: () => `http://other.localhost:${otherPort}/seite`, title: 'Andere Seite' },
];

for (const c of OPEN_CASES) {
  test(`window.open with ${c.name} opens a plain window titled by its page, without add-on or bridge`, { skip }, async () => {
    const known = new Set((await pages()).map((t) => t.id));
    const returned = await page.evaluate(`(function () { var w = ${c.open()}; return w !== null && w.closed === false; })()`);
    assert.equal(returned, true);
    const target = await newPage(known, (t) => t.url === c.url() && t.title === c.title);
    // A top-level window of its own on the X display, titled by its page.
    const win = await h.waitFor(() => h.findWindow(display.display, c.title), `the window "${c.title}"`);
    assert.notEqual(win, h.findWindow(display.display));
    assert.equal(h.windowFacts(display.display, win).title, c.title);

    const popup = await h.Cdp.connect(target.webSocketDebuggerUrl);
    try {
      assert.deepEqual(await popup.evaluate(INSIDE),
        { bridge: 'undefined', channel: 'undefined', addon: 'undefined', nativeOpen: true, nativeFetch: true });
    } finally {
      popup.close();
    }
    // The program's windows are still just "main", and "main" still has its bridge.
    assert.deepEqual(await page.sendCommand('window.get_all_windows', {}), { ok: true, value: ['main'] });

    await closeByUser(win, target.id);
    await h.waitFor(() => h.findWindow(display.display, c.title) === null, 'the popup window to go');
    assert.equal(host.proc.exitCode, null);
    assert.equal(await page.evaluate('document.title'), 'Vellor Filters – Orvantek');
  });
}

test('an in-app link with target _blank opens such a window; the page closes it with window.close', { skip }, async () => {
  const known = new Set((await pages()).map((t) => t.id));
  const at = await page.evaluate(`(function () {
    var a = document.createElement('a');
    a.id = 'blankLink'; a.href = '/vellor-filters/index.html#link'; a.target = '_blank'; a.textContent = 'Neues Fenster';
    a.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99999;padding:10px;background:#fff';
    document.body.appendChild(a);
    var r = a.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  }
  const target = await newPage(known, (t) => t.url === h.STUDIO_URL + '#link');
  const win = await h.waitFor(() => h.findWindow(display.display, 'Vellor Filters – Orvantek'), 'the popup window');
  assert.equal(await page.evaluate('location.href'), h.STUDIO_URL);
  await page.evaluate(`document.getElementById('blankLink').remove(); 1`);

  const popup = await h.Cdp.connect(target.webSocketDebuggerUrl);
  await popup.evaluate('setTimeout(function () { window.close(); }, 0); 1').catch(() => {});
  popup.close();
  await h.waitFor(async () => !(await pages()).some((t) => t.id === target.id), 'the popup to close itself');
  await h.waitFor(() => h.findWindow(display.display, 'Vellor Filters – Orvantek') === null, 'its window to go');
  assert.ok(win);
});

test('a popup never shows an outside site: its addresses go to the default browser', { skip }, async () => {
  const known = new Set((await pages()).map((t) => t.id));
  await page.evaluate(`window.__pop = window.open('/vellor-filters/index.html#outside'); 1`);
  const target = await newPage(known, (t) => t.url === h.STUDIO_URL + '#outside');
  const popup = await h.Cdp.connect(target.webSocketDebuggerUrl);
  try {
    await h.waitFor(() => popup.evaluate('document.readyState === "complete"'), 'the popup to load');
    const before = host.opened().length;
    // A script navigation, a link click and the page's own window.open (there is no add-on here).
    await popup.evaluate(`location.href = 'https://example.com/aus-dem-popup?q=1#f'; 1`);
    await h.waitFor(() => host.opened().length >= before + 1, 'the opener log');
    await popup.evaluate(`(function () {
      var a = document.createElement('a'); a.href = 'https://example.com/link'; document.body.appendChild(a); a.click(); return 1; })()`);
    await h.waitFor(() => host.opened().length >= before + 2, 'the opener log');
    const count = (await pages()).length;
    await popup.evaluate(`window.open('https://example.com/neues-fenster'); 1`);
    await h.waitFor(() => host.opened().length >= before + 3, 'the opener log');
    assert.deepEqual(host.opened().slice(before), [
      'https://example.com/aus-dem-popup?q=1#f', 'https://example.com/link', 'https://example.com/neues-fenster',
    ]);
    // The popup stayed on its page; the window opened for the outside address closed again.
    assert.equal(await popup.evaluate('location.href'), h.STUDIO_URL + '#outside');
    await h.waitFor(async () => (await pages()).length === count, 'the empty window to close');
    assert.ok((await pages()).every((t) => !/example\.com/.test(t.url)), JSON.stringify(await pages()));
  } finally {
    popup.close();
  }
});

test('closing window "main" with a popup open ends the process with status 0', { skip }, async () => {
  assert.ok((await pages()).some((t) => t.url === h.STUDIO_URL + '#outside'), 'the popup of the last test is open');
  const main = h.findWindow(display.display);
  assert.ok(main);
  assert.deepEqual(await host.closeWindow(main), { code: 0, signal: null });
});
