'use strict';
// Local storage outlives a restart: same origin, same data folder, though the loopback port changes.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;
let display;

after(async () => {
  if (display) await display.close();
});

async function session(home, fn) {
  const host = await h.launchHost({ display: display.display, home });
  try {
    const page = await host.page();
    await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
    const value = await fn(page);
    page.close();
    const win = await h.waitFor(() => h.findWindow(display.display), 'the window');
    assert.deepEqual(await host.closeWindow(win), { code: 0, signal: null });
    return { value, port: await host.serverPort() };
  } finally {
    await host.kill();
  }
}

test('local storage survives a restart of the program', { skip }, async () => {
  display = await h.startDisplay();
  const home = h.tempHome();
  const token = 'probe-' + Math.random().toString(36).slice(2);
  const first = await session(home, (page) =>
    page.evaluate(`localStorage.setItem('vellor-host-probe', ${JSON.stringify(token)}); location.origin`));
  assert.equal(first.value, 'http://vellor.localhost');
  const second = await session(home, (page) =>
    page.evaluate(`[localStorage.getItem('vellor-host-probe'), location.origin]`));
  assert.deepEqual(second.value, [token, 'http://vellor.localhost']);
  // Another user's data folder starts empty.
  const fresh = await session(h.tempHome(), (page) => page.evaluate(`localStorage.getItem('vellor-host-probe')`));
  assert.equal(fresh.value, null);
});
