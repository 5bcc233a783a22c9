'use strict';
// Windows that pages open: plain top-level windows titled by their page, without the add-on and
// without the command bridge; closed by the user or their opener and then gone. Only a user's click
// opens one, and at most four are open at once. No address in window.open and nothing an opener writes
// into its popup ends the program. Closing window "main" still ends the program.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const h = require('./host-harness.js');
const proc = require('../../bench/proc.js');

const skip = h.skipReason() || false;
// Popups open at once (MAX_OPEN_POPUPS in the shell).
const BOUND = 4;
let session, host, page, display, pages, newPage, closeByUser, clickToRun, INSIDE, other, otherPort;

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
  ({ pages, newPage, closeByUser, clickToRun, INSIDE } = h.popupTools(host, display));
});

after(async () => {
  if (session) await session.close();
  if (other) other.close();
});

// Every kind of address window.open can be given. A script never opens a window (these tests run before
// any click: a click's activation lasts a few seconds). A click opens one, except for a javascript: address, which the engine hands on as
// "about:blank#blocked" like an empty one (without the address, so both are refused),
// and a malformed one, which window.open refuses itself. The program keeps running and its page answers.
const ADDRESSES = [
  ['a javascript: with a text result', `'javascript:document.title="J"'`, false],
  ['a javascript: with an HTML result', `'javascript:"<b>x</b>"'`, false],
  ['a javascript: without a result', `'javascript:0'`, false],
  ['an empty', `''`, false],
  ['a missing', `undefined`, false],
  ['a malformed', `'http://[::1'`, false],
  ['an about:blank', `'about:blank'`, true],
  ['a data', `'data:text/html,<title>Daten</title>d'`, true],
  ['a blob', `URL.createObjectURL(new Blob(['<title>Blob</title>b'], { type: 'text/html' }))`, true],
  ['a relative', `'/gibt-es-nicht.html'`, true],
  ['a mailto', `'mailto:a@example.com'`, true],
];

async function popupCount() {
  return (await pages()).length - 1;
}

// Closes whatever popups the cases opened, through the windows the opener holds.
async function closeOpened() {
  await page.evaluate(`(window.__opened || []).forEach(function (w) { if (w) w.close(); }); window.__opened = []; 1`);
  await h.waitFor(async () => (await popupCount()) === 0, 'the popups to close');
}

for (const [name, address] of ADDRESSES) {
  test(`a script without a click opens no window for ${name} address`, { skip }, async () => {
    const fromScript = await page.evaluate(`(function () {
      try { return window.open(${address}) === null; } catch (e) { return e.name; } })()`);
    assert.ok(fromScript === true || fromScript === 'SyntaxError', `window.open gave ${fromScript}`);
    await h.sleep(1000);
    assert.equal(await popupCount(), 0);
    assert.equal(host.proc.exitCode, null);
  });
}

test('a script loop of 300 window.open calls opens no window and costs no memory to speak of', { skip }, async () => {
  await closeOpened();
  const before = proc.memory(host.proc.pid).pssMiB;
  const refused = await page.evaluate(`(function () {
    var nulls = 0;
    for (var i = 0; i < 300; i++) if (window.open('about:blank') === null) nulls++;
    return nulls;
  })()`);
  assert.equal(refused, 300);
  await h.sleep(3000);
  assert.equal(await popupCount(), 0);
  const after = proc.memory(host.proc.pid).pssMiB;
  assert.ok(after - before < 300, `PSS grew from ${before.toFixed(0)} to ${after.toFixed(0)} MiB`);
  assert.equal(await page.evaluate('document.readyState'), 'complete');
});

// window.open from a user's click with an about: and a .localhost address: each opens a plain window
// titled by its page, which the user or the opener closes again. (App pages in popups: popup-studio.test.js.)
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
    await clickToRun(page, `window.__popup = ${c.open()};`);
    assert.equal(await page.evaluate('window.__popup !== null && window.__popup.closed === false'), true);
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

for (const [name, address, opens] of ADDRESSES) {
  test(`a click opens ${opens ? 'one window' : 'no window'} for ${name} address, and the program keeps running`, { skip }, async () => {
    await closeOpened();
    const title = await page.evaluate('document.title');
    await clickToRun(page, `try { (window.__opened = window.__opened || []).push(window.open(${address})); } catch (e) {}`);
    // Long enough for a refused window to have shown, or for the engine to have crashed on it.
    await h.sleep(3000);
    assert.equal(await popupCount(), opens ? 1 : 0);
    assert.equal(host.proc.exitCode, null);
    assert.equal(host.proc.signalCode, null);
    assert.equal(await page.evaluate('document.title'), title);
    assert.deepEqual(await page.sendCommand('window.get_all_windows', {}), { ok: true, value: ['main'] });
    await closeOpened();
  });
}

// What an opener writes into the about:blank popup it has just opened. Anything painted into a popup that
// is still on its first (empty) document used to crash the engine, and with it the program; each case
// ends in a shown window with the written page, and the program keeps running and answering.
const WRITES = [
  ['a javascript: address with an HTML result', `w.location = 'javascript:"<title>Ergebnis</title><p>x</p>"';`,
    { title: 'Ergebnis', text: 'x' }],
  ['a javascript: address with a text result', `w.location.href = 'javascript:document.title="J"';`,
    { title: 'about:blank', text: 'J' }],
  ['innerHTML', `w.document.body.innerHTML = '<p>hallo</p>'; w.document.title = 'Notizen';`,
    { title: 'Notizen', text: 'hallo' }],
  ['document.write', `w.document.write('<title>Brief</title><p>geschrieben</p>'); w.document.close();`,
    { title: 'Brief', text: 'geschrieben' }],
];

for (const [name, write, want] of WRITES) {
  test(`${name} written into a new about:blank popup shows in its window, and the program keeps running`, { skip }, async () => {
    await closeOpened();
    const known = new Set((await pages()).map((t) => t.id));
    await clickToRun(page, `var w = window.open('about:blank'); window.__opened = [w]; ${write}`);
    const target = await newPage(known, (t) => t.url === 'about:blank');
    const popup = await h.Cdp.connect(target.webSocketDebuggerUrl);
    try {
      // Two frames painted in the popup: the engine has looked at the written page by then.
      await h.waitFor(() => popup.evaluate(`document.body !== null && document.body.textContent === ${JSON.stringify(want.text)}`),
        'the written page');
      await popup.evaluate('new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })');
    } finally {
      popup.close();
    }
    const win = await h.waitFor(() => h.findWindow(display.display, want.title), `the window "${want.title}"`);
    assert.equal(h.windowFacts(display.display, win).title, want.title);
    await h.sleep(2000);
    assert.equal(host.proc.exitCode, null);
    assert.equal(host.proc.signalCode, null);
    // The opener still holds the window and reads what it wrote.
    assert.equal(await page.evaluate('!window.__opened[0].closed && window.__opened[0].document.body.textContent'),
      want.text);
    assert.deepEqual(await page.sendCommand('window.get_all_windows', {}), { ok: true, value: ['main'] });
    await closeOpened();
  });
}

test('one click lets a loop of window.open calls open one window', { skip }, async () => {
  await closeOpened();
  await clickToRun(page, `window.__opened = [];
    for (var i = 0; i < 300; i++) window.__opened.push(window.open('about:blank'));`);
  await h.sleep(3000);
  assert.equal(await popupCount(), 1);
  assert.equal(await page.evaluate('window.__opened.filter(function (w) { return w !== null && !w.closed; }).length'), 1);
  await closeOpened();
});

test(`a burst of clicks opens ${BOUND} windows and no more; closing "main" with them open ends with status 0`, { skip }, async () => {
  await closeOpened();
  for (let i = 0; i < BOUND + 3; i++) {
    await clickToRun(page, `(window.__opened = window.__opened || []).push(window.open('about:blank'));`);
  }
  await h.waitFor(async () => (await popupCount()) >= BOUND, `${BOUND} popups`);
  await h.sleep(3000);
  assert.equal(await popupCount(), BOUND);
  // A click's window.open beyond the bound gets a window that is already closed (the engine made it before asking).
  assert.deepEqual(await page.evaluate(`window.__opened.map(function (w) { return w === null ? 'null' : w.closed; })`),
    [...Array(BOUND).fill(false), true, true, true]);
  // One closed makes room for one more.
  await page.evaluate('window.__opened[0].close(); 1');
  await h.waitFor(async () => (await popupCount()) === BOUND - 1, 'one popup to close');
  await clickToRun(page, `var w = window.open('about:blank'); w.document.title = 'Offen'; window.__opened.push(w);`);
  await h.waitFor(() => h.findWindow(display.display, 'Offen'), 'the popup window');
  assert.equal(await popupCount(), BOUND);
  const main = h.findWindow(display.display);
  assert.ok(main);
  assert.deepEqual(await host.closeWindow(main), { code: 0, signal: null });
});
