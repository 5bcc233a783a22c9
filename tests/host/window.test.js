'use strict';
// The program's window under a window manager: the studio at the app origin, drawn; title, maximized
// state, restored and minimum size; zoom keys; the web-view data folder; closing ends
// the process with status 0.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./host-harness.js');

const skip = h.skipReason();
let display, home, host, page, win;

before(async () => {
  if (skip) return;
  // Large enough for the restored 1440 x 900 window.
  display = await h.startDisplay({ width: 1920, height: 1200 });
  home = h.tempHome();
  host = await h.launchHost({ display: display.display, home });
  page = await host.page();
  await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
  win = await h.waitFor(() => h.findWindow(display.display), 'the window');
});

after(async () => {
  if (page) page.close();
  if (host) await host.kill();
  if (display) await display.close();
});

const xdotool = (...args) => execFileSync('xdotool', args, { env: display.env, encoding: 'utf8' });

test('the studio loads at the app origin in window "main" and draws its sample picture', { skip: skip || false }, async () => {
  assert.equal(await page.evaluate('location.href'), h.STUDIO_URL);
  assert.deepEqual(await page.sendCommand('window.get_all_windows', {}), { ok: true, value: ['main'] });
  // The viewer canvas shows something other than the page background once the sample is drawn.
  const rect = await page.evaluate(`(() => { const r = document.getElementById('gl').getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height }; })()`);
  assert.ok(rect.w > 100 && rect.h > 100, JSON.stringify(rect));
  const drawn = await h.waitFor(async () => {
    const shot = await page.screenshot();
    const points = [0.25, 0.5, 0.75].map((f) => h.pixel(shot, rect.x + rect.w * f, rect.y + rect.h * f));
    return points.some(([r, g, b]) => Math.abs(r - 0x1c) + Math.abs(g - 0x1c) + Math.abs(b - 0x1e) > 40) && points;
  }, 'the viewer to draw');
  assert.ok(drawn.length === 3);
});

// Ctrl + wheel is swallowed by the shell, but xdotool's wheel clicks never reach Qt under Xvfb (the
// XTEST pointer has no scroll valuators), so only the keys are driven here.
test('Ctrl + plus/minus leave the page zoom alone', { skip: skip || false }, async () => {
  await page.evaluate(`window.__keys = 0; addEventListener('keydown', (e) => e.ctrlKey && window.__keys++, true); true`);
  xdotool('mousemove', '700', '300');
  const level = 'Math.abs(outerWidth / innerWidth - 1) < 0.05';
  await h.waitFor(() => page.evaluate(level), 'the page to settle at its window size');
  xdotool('key', 'ctrl+plus', 'ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+minus', 'ctrl+minus', 'ctrl+0');
  await h.waitFor(() => page.evaluate('window.__keys >= 7'), 'the keys to reach the page');
  // A zoomed page changes the device-pixel ratio, and the outer-to-inner ratio the zoom indicator reads.
  const [dpr, ratio] = await page.evaluate('[devicePixelRatio, outerWidth / innerWidth]');
  assert.equal(dpr, 1);
  assert.ok(Math.abs(ratio - 1) < 0.05, String(ratio));
});

test('the window is titled "Vellor Filters", opens maximized and keeps its minimum size', { skip: skip || false }, async () => {
  const facts = h.windowFacts(display.display, win);
  assert.equal(facts.title, 'Vellor Filters');
  assert.ok(facts.maximized, facts.raw);
  assert.equal(facts.minWidth, 960);
  assert.equal(facts.minHeight, 600);
  assert.deepEqual(await page.sendCommand('window.is_maximized', {}), { ok: true, value: true });
  assert.deepEqual(await page.sendCommand('window.title', {}), { ok: true, value: 'Vellor Filters' });

  // Restored, the inner area is 1440 x 900; the window cannot be made smaller than 960 x 600.
  assert.equal((await page.sendCommand('window.internal_toggle_maximize', {})).ok, true);
  await h.waitFor(async () => (await page.evaluate('innerWidth === 1440 && innerHeight === 900')), 'the restored size');
  assert.deepEqual(await page.sendCommand('window.inner_size', {}), { ok: true, value: { width: 1440, height: 900 } });
  assert.equal(h.windowFacts(display.display, win).maximized, false);
  xdotool('windowsize', win, '400', '300');
  await h.waitFor(async () => (await page.evaluate('innerWidth')) !== 1440, 'the resize');
  assert.deepEqual(await page.evaluate('[innerWidth, innerHeight]'), [960, 600]);

  await page.sendCommand('window.internal_toggle_maximize', {});
  await h.waitFor(() => h.windowFacts(display.display, win).maximized, 'maximized again');
});

// After a resize to the minimum and a maximize, Qt WebEngine 6.4 now and then holds the page back at an
// earlier size (window and web view have the new size, the page's viewport does not); the shell sends the
// view's size again once the window has settled. The page fills the window, also after a minimize.
test('the page follows the window back to its maximized size, and after a minimize', { skip: skip || false }, async () => {
  const follows = async (what) => {
    await h.waitFor(async () => {
      const full = (await page.sendCommand('window.inner_size', {})).value;
      const inner = await page.evaluate('[innerWidth, innerHeight]');
      return full.width > 1440 && inner[0] === full.width && inner[1] === full.height;
    }, what).catch(async (e) => {
      const full = await page.sendCommand('window.inner_size', {});
      const view = await page.sendCommand('webview.webview_size', {});
      const inner = await page.evaluate('[innerWidth, innerHeight, outerWidth, outerHeight]');
      throw new Error(`${e.message}: window ${JSON.stringify(full.value)}, web view ${JSON.stringify(view.value)}, page ${inner}`);
    });
  };
  await follows('the page to fill the maximized window');
  xdotool('windowminimize', win);
  await h.waitFor(async () => (await page.sendCommand('window.is_minimized', {})).value, 'the window to be minimized');
  xdotool('windowactivate', win);
  await h.waitFor(async () => !(await page.sendCommand('window.is_minimized', {})).value, 'the window to be shown again');
  await follows('the page to fill the window shown again');
});

test('web-view data lives in the local data folder under the application identifier', { skip: skip || false }, () => {
  const dir = path.join(home, '.local', 'share', 'studio.orvantek.vellorfilters');
  assert.ok(fs.existsSync(dir), dir);
  assert.ok(fs.readdirSync(dir).length > 0);
});

test('closing the window ends the process with status 0', { skip: skip || false }, async () => {
  assert.deepEqual(await host.closeWindow(win), { code: 0, signal: null });
});
