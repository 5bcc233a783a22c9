'use strict';
// App pages in windows that pages open: a link with target _blank and window.open with a relative
// address open a second studio in a plain window of its own, which never shows an outside site.
// (Kept apart from popup-window.test.js: each studio popup costs minutes on a loaded machine.)
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;
let session, host, page, display, pages, newPage, closeByUser, clickToRun, INSIDE;

before(async () => {
  if (skip) return;
  session = await h.studioSession();
  ({ host, page, display } = session);
  ({ pages, newPage, closeByUser, clickToRun, INSIDE } = h.popupTools(host, display));
});

after(async () => {
  if (session) await session.close();
});


test('an in-app link with target _blank opens such a window', { skip }, async () => {
  const known = new Set((await pages()).map((t) => t.id));
  const at = await page.evaluate(`(function () {
    var a = document.createElement('a');
    a.id = 'blankLink'; a.href = '/vellor-filters/index.html#link'; a.target = '_blank'; a.textContent = 'Neues Fenster';
    a.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99999;padding:10px;background:#fff';
    document.body.appendChild(a);
    var r = a.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  const opened = host.opened().length;
  for (const type of ['mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
  }
  const target = await newPage(known, (t) => t.url === h.STUDIO_URL + '#link');
  const win = await h.waitFor(() => h.findWindow(display.display, 'Vellor Filters – Orvantek'), 'the popup window');
  // The main window stayed on its page, and nothing went to the default browser.
  assert.equal(await page.evaluate(`document.getElementById('blankLink').remove(), location.href`), h.STUDIO_URL);
  assert.equal(host.opened().length, opened);
  await closeByUser(win, target.id);
  await h.waitFor(() => h.findWindow(display.display, 'Vellor Filters – Orvantek') === null, 'its window to go');
});

test('window.open with a relative address opens the app page in a window that never shows an outside site', { skip }, async () => {
  const known = new Set((await pages()).map((t) => t.id));
  await clickToRun(page, `window.__popup = window.open('/vellor-filters/index.html#popup');`);
  assert.equal(await page.evaluate('window.__popup !== null && window.__popup.closed === false'), true);
  const target = await newPage(known, (t) => t.url === h.STUDIO_URL + '#popup');
  const title = 'Vellor Filters – Orvantek';
  const win = await h.waitFor(() => h.findWindow(display.display, title), 'the popup window');
  assert.equal(h.windowFacts(display.display, win).title, title);
  const popup = await h.Cdp.connect(target.webSocketDebuggerUrl);
  try {
    assert.deepEqual(await popup.evaluate(INSIDE),
      { bridge: 'undefined', channel: 'undefined', addon: 'undefined', nativeOpen: true, nativeFetch: true });
    const before = host.opened().length;
    // A script navigation, a link click and the page's own window.open (there is no add-on here).
    await popup.evaluate(`location.href = 'https://example.com/aus-dem-popup?q=1#f'; 1`);
    await h.waitFor(() => host.opened().length >= before + 1, 'the opener log');
    await popup.evaluate(`(function () {
      var a = document.createElement('a'); a.href = 'https://example.com/link'; document.body.appendChild(a); a.click(); return 1; })()`);
    await h.waitFor(() => host.opened().length >= before + 2, 'the opener log');
    const count = (await pages()).length;
    // With the user's gesture, as from a click: a script alone opens no window.
    await popup.send('Runtime.evaluate', { expression: `window.open('https://example.com/neues-fenster'); 1`, userGesture: true });
    await h.waitFor(() => host.opened().length >= before + 3, 'the opener log');
    assert.deepEqual(host.opened().slice(before), [
      'https://example.com/aus-dem-popup?q=1#f', 'https://example.com/link', 'https://example.com/neues-fenster',
    ]);
    // The popup stayed on its page; the window opened for the outside address closed again.
    assert.equal(await popup.evaluate('location.href'), h.STUDIO_URL + '#popup');
    await h.waitFor(async () => (await pages()).length === count, 'the empty window to close');
    assert.ok((await pages()).every((t) => !/example\.com/.test(t.url)), JSON.stringify(await pages()));
  } finally {
    popup.close();
  }
  await closeByUser(win, target.id);
  await h.waitFor(() => h.findWindow(display.display, title) === null, 'the popup window to go');
  assert.equal(host.proc.exitCode, null);
});

