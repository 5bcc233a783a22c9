'use strict';
// The studio's PNG export arrives as a real file in the user's download folder, under its suggested name.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');

const studioSource = path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html');
const hasExport = fs.existsSync(studioSource) && /\.download\s*=|setAttribute\(\s*['"]download/.test(fs.readFileSync(studioSource, 'utf8'));
const skip = h.skipReason() || (!hasExport && 'the studio page has no export yet') || false;
let display, host;

after(async () => {
  if (host) await host.kill();
  if (display) await display.close();
});

test('the PNG export is saved with its suggested name in the download folder', { skip }, async () => {
  display = await h.startDisplay();
  const home = h.tempHome();
  host = await h.launchHost({ display: display.display, home });
  const page = await host.page();
  await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
  // The button sits below the fold of a 1280 x 800 screen: scroll it into view, then click it for real.
  const box = await h.waitFor(() => page.evaluate(`(() => { const b = document.getElementById('go');
    if (!b || b.disabled) return null; b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), 'the export button');
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });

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
});

test('a video export is saved as WebM with its duration and cues, and seeks to the right picture', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const fx = kit.fixtures();
  const s = await h.studioSession();
  try {
    const { page } = s;
    // Opened as a user does: a file chosen in the open button's file input.
    await page.send('DOM.enable');
    const doc = await page.send('DOM.getDocument');
    const { nodeId } = await page.send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: '#file' });
    await page.send('DOM.setFileInputFiles', { nodeId, files: [path.join(fx, 'count.mp4')] });
    await h.waitFor(() => page.evaluate(`document.getElementById('badge').textContent === 'count.mp4 · 320×180'`), 'the video');
    await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click();
      document.getElementById('go').click()`);
    await h.waitFor(() => page.evaluate(`document.getElementById('st').className === 'st ok'`), 'the export', { limitMs: 120000 });
    const file = path.join(s.home, 'Downloads', 'count_Vellor-Filters_Original.webm');
    // The page reports it saved as it hands the file over: wait until the download has stopped growing.
    let last = -1;
    await h.waitFor(() => {
      const size = fs.existsSync(file) ? fs.statSync(file).size : 0;
      const still = size > 0 && size === last;
      last = size;
      return still;
    }, 'the file', { everyMs: 500 });
    const out = kit.webmLayout(file);
    assert.deepEqual(kit.probe(file), { format: 'matroska,webm', video: 'vp9', width: 320, height: 180, audio: 'opus' });
    assert.equal(out.segment, out.length - out.segmentData);
    assert.deepEqual(out.seeks.map((x) => x.ok), [true, true, true]);
    assert.ok(out.cuePoints.length >= 1 && out.cuePoints.every((c) => c.ok));
    const stored = kit.storedSeconds(file), decoded = kit.decodedEnd(file);
    assert.ok(Math.abs(stored - decoded) <= 1 / 30, `stored ${stored} s, decoded ${decoded} s`);
    const seek = kit.seekToMiddle(file);
    assert.equal(seek.got, seek.expected, `seeking to ${seek.at} s gives the picture shown there`);
  } finally {
    await s.close();
    fs.rmSync(fx, { recursive: true, force: true });
  }
});
