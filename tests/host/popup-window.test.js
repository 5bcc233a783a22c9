'use strict';
// Windows that pages open: plain top-level windows titled by their page, without the add-on and
// without the command bridge; closed by the user or their opener and then gone. Closing window "main"
// still ends the program.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;
let session, host, page, display, pages, newPage, closeByUser, INSIDE, other, otherPort;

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
  ({ pages, newPage, closeByUser, INSIDE } = h.popupTools(host, display));
});

after(async () => {
  if (session) await session.close();
  if (other) other.close();
});

// window.open with an about: and a .localhost address: each opens a plain window titled by its page,
// which the user or the opener closes again. (App pages in popups: popup-studio.test.js.)
const OPEN_CASES = [
  // The opener closes this one (window.close on a window it opened), the user the other.
  { name: 'about:blank', open: () => `(function () { var w = window.open('about:blank'); w.document.title = 'Notizen'; return w; })()`,
    url: () => 'about:blank', title: 'Notizen', closedBy: 'script' },
  { name: 'a .localhost address', open: () => `window.open('http://other.localhost:${otherPort}/seite')`,
    url: () => `http://other.localhost:${otherPort}/seite`, title: 'Andere Seite', closedBy: 'user' },
];

for (const c of OPEN_CASES) {
  test(`window.open with ${c.name} opens a plain window titled by its page, without add-on or bridge`, { skip }, async () => {
    const known = new Set((await pages()).map((t) => t.id));
    const returned = await page.evaluate(`(function () { var w = window.__popup = ${c.open()};
      return w !== null && w.closed === false; })()`);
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

    if (c.closedBy === 'user') await closeByUser(win, target.id);
    else await page.evaluate('window.__popup.close(); 1');
    // Freed: its page is gone from the engine, its window from the display.
    await h.waitFor(async () => !(await pages()).some((t) => t.id === target.id), 'the popup\'s page to go');
    await h.waitFor(() => h.findWindow(display.display, c.title) === null, 'the popup window to go');
    assert.equal(host.proc.exitCode, null);
    assert.equal(await page.evaluate('window.__popup.closed && document.title'), 'Vellor Filters – Orvantek');
  });
}

test('closing window "main" with a popup open ends the process with status 0', { skip }, async () => {
  const known = new Set((await pages()).map((t) => t.id));
  await page.evaluate(`(function () { var w = window.open('about:blank'); w.document.title = 'Offen'; return 1; })()`);
  await newPage(known, (t) => t.title === 'Offen');
  await h.waitFor(() => h.findWindow(display.display, 'Offen'), 'the popup window');
  const main = h.findWindow(display.display);
  assert.ok(main);
  assert.deepEqual(await host.closeWindow(main), { code: 0, signal: null });
});
