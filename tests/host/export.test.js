'use strict';
// The studio's PNG export arrives as a real file in the user's download folder, under its suggested name,
// shortened where the file system allows no name that long; a photo beyond the engine's drawing-buffer limit
// arrives at its full size.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');

const studioSource = path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html');
const hasExport = fs.existsSync(studioSource) && /\.download\s*=|setAttribute\(\s*['"]download/.test(fs.readFileSync(studioSource, 'utf8'));
const skip = h.skipReason() || (!hasExport && 'the studio page has no export yet') || false;
let display, host, home, page;
let longStem;  // the full export name of the long-named photo, without ".png"

after(async () => {
  if (page) page.close();
  if (host) await host.kill();
  if (display) await display.close();
});

// One window for both tests: the second export goes into the same download folder.
async function studio() {
  if (!page) {
    display = await h.startDisplay();
    home = h.tempHome();
    host = await h.launchHost({ display: display.display, home });
    page = await host.page();
    await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
  }
  return page;
}

// Clicks the export button for real; it sits below the fold of a 1280 x 800 screen.
async function clickExport() {
  const box = await h.waitFor(() => page.evaluate(`(() => { const b = document.getElementById('go');
    if (!b || b.disabled) return null; b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), 'the export button');
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
}

// The host's lines about downloads it could not save.
const failures = () => host.stderr().split('\n').filter((l) => l.startsWith('Download not saved: '));
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The first file in the download folder whose name passes `match`, once it reads as a whole PNG.
function downloaded(match) {
  const downloads = path.join(home, 'Downloads');
  return h.waitFor(() => {
    const names = fs.existsSync(downloads) ? fs.readdirSync(downloads) : [];
    const name = names.find(match);
    if (!name) return null;
    const png = PNG.sync.read(fs.readFileSync(path.join(downloads, name)));  // throws while incomplete
    return { name, png };
  }, 'the exported file', { limitMs: 120000 });
}

test('the PNG export is saved with its suggested name in the download folder', { skip }, async () => {
  await studio();
  await clickExport();
  const file = await downloaded((n) => /^Beispielbild_Vellor-Filters_[^\s]+\.png$/.test(n));
  assert.ok(file.png.width > 0 && file.png.height > 0);
  assert.ok(Math.max(file.png.width, file.png.height) <= 8192);
});

test('a photo with a 236-byte name exports under its export name shortened to fit', { skip }, async () => {
  await studio();
  // 236 bytes in UTF-8, of them 80 in two-byte letters: the export name becomes longer than 255 bytes.
  const base = 'Sommerfest-am-See-' + 'ä'.repeat(40);
  const photo = base + 'x'.repeat(232 - Buffer.byteLength(base)) + '.png';
  assert.equal(Buffer.byteLength(photo), 236);
  await h.dropPhoto(page, { name: photo, width: 300, height: 200, color: '#2850c8' });
  await clickExport();

  // The page names the file it handed over in full, then the name it got on disk. The folder takes 255 bytes,
  // and the engine writes to "<name>.download" first: the name is cut to 246 bytes before ".png", and a second
  // export's " (1)" fits too.
  const full = photo.slice(0, -4) + '_Vellor-Filters_' + (await page.evaluate("document.getElementById('cur').textContent"))
    .replace(/\s+/g, '-') + '.png';
  assert.match(full, /^Sommerfest-am-See-ä+x+_Vellor-Filters_[^\s]+\.png$/);
  assert.ok(Buffer.byteLength(full) > 255, full);
  longStem = full.slice(0, -4);
  const stem = Buffer.from(longStem);  // ASCII where it is cut
  const expected = [stem.subarray(0, 242).toString() + '.png', stem.subarray(0, 238).toString() + ' (1).png'];
  assert.equal(Buffer.byteLength(expected[1]), 246);

  const downloads = path.join(home, 'Downloads');
  const shown = (name) => h.waitFor(() => page.evaluate(`document.getElementById('st').textContent ===
    ${JSON.stringify('Gespeichert: ' + name)}`), 'the status to show ' + name);
  const first = await downloaded((n) => n === expected[0]);
  await shown(expected[0]);
  await clickExport();
  const second = await downloaded((n) => n === expected[1]);
  await shown(expected[1]);
  for (const file of [first, second]) {
    assert.equal(file.png.width, 300);
    assert.equal(file.png.height, 200);
  }
  // Nothing else of these exports lies beside them: no empty claim, no half-written file.
  const ours = fs.readdirSync(downloads).filter((n) => !n.startsWith('Beispielbild')).sort();
  assert.deepEqual(ours, [...expected].sort());
  assert.deepEqual(failures(), []);
});

test('an export the engine cannot write gives its claimed file back and says why on standard error', { skip }, async () => {
  assert.ok(longStem, 'the long-named photo of the test before is open');
  const downloads = path.join(home, 'Downloads');
  const before = fs.readdirSync(downloads).sort();
  // The engine writes to "<name>.download", or to "<name> (1).download" when that is taken: beside a third
  // 246-byte name the second is too long, and the engine gives up after the name was claimed.
  const next = Buffer.from(longStem).subarray(0, 238).toString() + ' (2).png';
  fs.writeFileSync(path.join(downloads, next + '.download'), 'left over');
  await clickExport();
  const [line] = await h.waitFor(() => failures().length === 1 && failures(), 'the failure on standard error', { limitMs: 120000 });
  assert.match(line, new RegExp(`^Download not saved: ${escape(path.join(downloads, next))}: \\S`));
  await h.waitFor(() => !fs.existsSync(path.join(downloads, next)), 'the claimed file to be given back');
  // the engine's temporary file of that name was there before: it is not ours to remove
  assert.deepEqual(fs.readdirSync(downloads).sort(), [...before, next + '.download'].sort());
  await h.waitFor(() => page.evaluate(`(() => { const st = document.getElementById('st');
    return st.className === 'st er' && st.textContent.startsWith('Nicht gespeichert: ' + ${JSON.stringify(longStem)}) &&
      / – Die Datei konnte nicht geschrieben werden \(.+\)\.$/.test(st.textContent); })()`), 'the failure in the status line');

  // A download folder that is no folder: nothing can be claimed, and the system's reason is given.
  fs.renameSync(downloads, downloads + '.kept');
  fs.writeFileSync(downloads, 'no folder');
  try {
    await clickExport();
    const lines = await h.waitFor(() => failures().length === 2 && failures(), 'the second failure', { limitMs: 120000 });
    assert.match(lines[1], new RegExp(`^Download not saved: ${escape(downloads)}/Sommerfest[^/]+\\.png: Not a directory$`));
    await h.waitFor(() => page.evaluate(`document.getElementById('st').textContent.endsWith(
      ${JSON.stringify(` – Der Download-Ordner ${downloads} ist kein Ordner.`)})`), 'the reason in the status line');
    assert.equal(fs.readFileSync(downloads, 'utf8'), 'no folder');
  } finally {
    fs.rmSync(downloads);
    fs.renameSync(downloads + '.kept', downloads);
  }
});

// Opens a video of the fixtures in the window as a user does (a file chosen in the open button's file input),
// exports it under Original, and returns the saved file once the download has stopped growing. `before`, when
// given, runs once the video is open, before the export starts.
async function exportVideoInWindow(s, fx, name, size, before) {
  const { page } = s;
  await page.send('DOM.enable');
  const doc = await page.send('DOM.getDocument');
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: '#file' });
  await page.send('DOM.setFileInputFiles', { nodeId, files: [path.join(fx, name)] });
  await h.waitFor(() => page.evaluate(`document.getElementById('badge').textContent === '${name} · ${size}'`), 'the video');
  if (before) await before(page);
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click();
    document.getElementById('go').click()`);
  await h.waitFor(() => page.evaluate(`document.getElementById('st').className === 'st ok'`), 'the export', { limitMs: 120000 });
  const file = path.join(s.home, 'Downloads', name.replace(/\.[^.]+$/, '') + '_Vellor-Filters_Original.webm');
  // The page reports it saved as it hands the file over: wait until the download has stopped growing.
  let last = -1;
  await h.waitFor(() => {
    const size = fs.existsSync(file) ? fs.statSync(file).size : 0;
    const still = size > 0 && size === last;
    last = size;
    return still;
  }, 'the file', { everyMs: 500 });
  return file;
}

test('a video export is saved as WebM with its duration and cues, and seeks to the right picture', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const fx = kit.fixtures();
  const s = await h.studioSession();
  try {
    const file = await exportVideoInWindow(s, fx, 'count.mp4', '320×180');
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

test('a video export in the window starts at the clip\'s first frame, and its second picture follows as in the clip', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const fx = kit.fixtures();
  const s = await h.studioSession();
  try {
    const file = await exportVideoInWindow(s, fx, 'numbered.webm', '320×180');
    // The status names the file; a note may follow when the machine kept too few of the clip's frames.
    const st = await s.page.evaluate("document.getElementById('st').textContent");
    assert.match(st, /^Gespeichert: numbered_Vellor-Filters_Original\.webm( – nur .+ – der Rechner war zu langsam für die Echtzeit-Aufnahme)?$/);
    const pics = kit.numberedPictures(file);
    assert.ok(pics.length >= 10, `${pics.length} pictures`);
    assert.ok(pics[0].n <= 2, `the file starts at the clip's frame ${pics[0].n}`);
    // No wait at the first picture: the second comes when the clip shows it (how soon that is depends on the
    // machine's load, and is measured in bench/export-start.js), not after a held lead.
    const gap = pics[1].t - pics[0].t, clipGap = (pics[1].n - pics[0].n) / 30;
    assert.ok(Math.abs(gap - clipGap) <= 0.1, `the second picture (clip frame ${pics[1].n}) follows after ${gap.toFixed(3)} s`);
    // the clip in its order, to its end, in about its time
    assert.ok(pics.every((x, i) => !i || x.n >= pics[i - 1].n), pics.map((x) => x.n).join(' '));
    assert.ok(pics[pics.length - 1].n >= 70, `the last picture is frame ${pics[pics.length - 1].n} of 89`);
    const secs = kit.seconds(file);
    assert.ok(secs > 2.7 && secs < 3.4, `${secs} s for a 3 s clip`);
  } finally {
    await s.close();
    fs.rmSync(fx, { recursive: true, force: true });
  }
});

test('a window too slow for the recording names as many frames as the clip has', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const fx = kit.fixtures();
  const s = await h.studioSession();
  try {
    // 100 frames at 25 fps; the preview plays a second of them first, and these are not the export's
    await exportVideoInWindow(s, fx, 'pal.mp4', '320×180', async (page) => {
      await h.waitFor(() => page.evaluate("Number(document.getElementById('seek').value) > 250"), 'the preview to play');
      // 150 ms of work in front of every animation frame: far fewer pictures than the clip has
      await page.evaluate(`(() => {
        const raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (cb) => raf((t) => {
          const end = performance.now() + 150;
          while (performance.now() < end) { /* a slow machine */ }
          cb(t);
        });
      })()`);
    });
    const st = await s.page.evaluate("document.getElementById('st').textContent");
    const m = /^Gespeichert: pal_Vellor-Filters_Original\.webm – nur (?:\d+,\d von \d+,\d s, )?(\d+) von (\d+) Bildern – der Rechner war zu langsam für die Echtzeit-Aufnahme$/.exec(st);
    assert.ok(m, st);
    const want = kit.frameCount(path.join(fx, 'pal.mp4'));
    assert.ok(Math.abs(Number(m[2]) - want) <= 1, `the note names ${m[2]} frames of a clip of ${want}`);
  } finally {
    await s.close();
    fs.rmSync(fx, { recursive: true, force: true });
  }
});

test('an 8000 x 6000 photo is saved at 8000 x 6000, its bands meeting without a seam', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const s = await h.studioSession();
  try {
    const { page } = s;
    await h.waitFor(() => page.evaluate('document.querySelectorAll("#filters .fl").length === 31'), 'the filter grid');
    // the engine's texture limit: a photo above it would be staged smaller first
    const maxt = await page.evaluate("document.createElement('canvas').getContext('webgl').getParameter(3379)");
    assert.ok(maxt >= 8000, `MAX_TEXTURE_SIZE ${maxt}`);
    await page.evaluate(`(${kit.keepPngs})()`);
    await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Dream').click()`);
    await page.evaluate(`(${kit.openMadePhoto})(${JSON.stringify({ w: 8000, h: 6000, name: 'big.png' })})`);
    await h.waitFor(() => page.evaluate("document.getElementById('badge').textContent === 'big.png · 8000×6000'"),
      'the photo to open', { limitMs: 180000 });
    const box = await page.evaluate(`(() => { const b = document.getElementById('go'); b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    for (const type of ['mousePressed', 'mouseReleased'])
      await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });

    const file = path.join(s.home, 'Downloads', 'big_Vellor-Filters_Dream.png');
    const size = await h.waitFor(() => page.evaluate('window.__pngs.length ? window.__pngs[0].size : 0'),
      'the PNG', { limitMs: 600000, everyMs: 500 });
    await h.waitFor(() => fs.existsSync(file) && fs.statSync(file).size === size, 'the whole file on disk',
      { limitMs: 120000, everyMs: 250 });
    const b = fs.readFileSync(file);
    assert.deepEqual([b.readUInt32BE(16), b.readUInt32BE(20)], [8000, 6000]);
    assert.equal(await page.evaluate("document.getElementById('st').textContent"), 'Gespeichert: big_Vellor-Filters_Dream.png');

    const r = await page.evaluate(`(${kit.bandCheck})(${JSON.stringify({ ...kit.studioShaders(), K: 2, o: 1,
      strips: [[0, 16], [5984, 16], [1500, 16]] })})`);
    assert.deepEqual(r.size, [8000, 6000]);
    assert.ok(r.bands >= 2, `${r.bands} band(s): the engine's drawing buffer holds the whole picture`);
    for (const x of r.strips) {
      assert.ok(x.opaque && x.spread > 50, `rows ${x.top}..: opaque ${x.opaque}, spread ${x.spread}`);
      assert.ok(x.max <= 1, `rows ${x.top} to ${x.top + x.n - 1}: largest difference ${x.max}`);
    }
  } finally {
    await s.close();
  }
});
