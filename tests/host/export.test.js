'use strict';
// The studio's PNG export arrives as a real file in the user's download folder, under its suggested name, and a
// photo beyond the engine's drawing-buffer limit arrives at its full size.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');
const { openMadePhoto, keepPngs, bandCheck, studioShaders } = require('../web/export-kit.js');

const studioSource = path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html');
const hasExport = fs.existsSync(studioSource) && /\.download\s*=|setAttribute\(\s*['"]download/.test(fs.readFileSync(studioSource, 'utf8'));
const skip = h.skipReason() || (!hasExport && 'the studio page has no export yet') || false;
let display, host, session;

after(async () => {
  if (host) await host.kill();
  if (display) await display.close();
  if (session) await session.close();
});

// Clicks the export button for real (CDP mouse events over it).
async function clickExport(page) {
  // The button sits below the fold of a 1280 x 800 screen: scroll it into view, then click it.
  const box = await h.waitFor(() => page.evaluate(`(() => { const b = document.getElementById('go');
    if (!b || b.disabled) return null; b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), 'the export button');
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
}

test('the PNG export is saved with its suggested name in the download folder', { skip }, async () => {
  display = await h.startDisplay();
  const home = h.tempHome();
  host = await h.launchHost({ display: display.display, home });
  const page = await host.page();
  await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
  await clickExport(page);

  const downloads = path.join(home, 'Downloads');
  const file = await h.waitFor(() => {
    const names = fs.existsSync(downloads) ? fs.readdirSync(downloads) : [];
    const name = names.find((n) => /^Beispielbild_Vellor-Filters_[^\s]+\.png$/.test(n));
    if (!name) return null;
    const png = PNG.sync.read(fs.readFileSync(path.join(downloads, name)));  // throws while incomplete
    return { name, png };
  }, 'the exported file', { limitMs: 120000 });
  assert.ok(file.png.width > 0 && file.png.height > 0);
  assert.ok(Math.max(file.png.width, file.png.height) <= 8192);
  page.close();
  // one program at a time: the next test starts its own
  await host.kill();
  await display.close();
  host = display = null;
});

test('an 8000 x 6000 photo is saved at 8000 x 6000, its bands meeting without a seam', { skip }, async () => {
  session = await h.studioSession();
  const { page, home } = session;
  await h.waitFor(() => page.evaluate('document.querySelectorAll("#filters .fl").length === 31'), 'the filter grid');
  // the engine's texture limit: a photo above it would be staged smaller first
  const maxt = await page.evaluate("document.createElement('canvas').getContext('webgl').getParameter(3379)");
  assert.ok(maxt >= 8000, `MAX_TEXTURE_SIZE ${maxt}`);
  await page.evaluate(`(${keepPngs})()`);
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Dream').click()`);
  await page.evaluate(`(${openMadePhoto})(${JSON.stringify({ w: 8000, h: 6000, name: 'big.png' })})`);
  await h.waitFor(() => page.evaluate("document.getElementById('badge').textContent === 'big.png · 8000×6000'"),
    'the photo to open', { limitMs: 180000 });
  await clickExport(page);

  const file = path.join(home, 'Downloads', 'big_Vellor-Filters_Dream.png');
  const size = await h.waitFor(() => page.evaluate('window.__pngs.length ? window.__pngs[0].size : 0'),
    'the PNG', { limitMs: 600000, everyMs: 500 });
  await h.waitFor(() => fs.existsSync(file) && fs.statSync(file).size === size, 'the whole file on disk',
    { limitMs: 120000, everyMs: 250 });
  const b = fs.readFileSync(file);
  assert.deepEqual([b.readUInt32BE(16), b.readUInt32BE(20)], [8000, 6000]);
  assert.equal(await page.evaluate("document.getElementById('st').textContent"), 'Gespeichert: big_Vellor-Filters_Dream.png');

  const r = await page.evaluate(`(${bandCheck})(${JSON.stringify({ ...studioShaders(), K: 2, o: 1,
    strips: [[0, 16], [5984, 16], [1500, 16]] })})`);
  assert.deepEqual(r.size, [8000, 6000]);
  assert.ok(r.bands >= 2, `${r.bands} band(s): the engine's drawing buffer holds the whole picture`);
  for (const x of r.strips) {
    assert.ok(x.opaque && x.spread > 50, `rows ${x.top}..: opaque ${x.opaque}, spread ${x.spread}`);
    assert.ok(x.max <= 1, `rows ${x.top} to ${x.top + x.n - 1}: largest difference ${x.max}`);
  }
});
