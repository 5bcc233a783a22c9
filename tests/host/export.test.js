'use strict';
// The studio's PNG export arrives as a real file in the user's download folder, under its suggested name,
// which the page has kept short enough to stay whole; a photo beyond the engine's drawing-buffer limit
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

// What the page picks the source's part of a name to: 238 bytes at most, the folder's 255 less the engine's
// ".download" and a number up to " (99999)".
const NAME_BYTES = 238;

test('photos with long names export under names cut in the page: the filter stays, and the host cuts nothing', { skip }, async () => {
  await studio();
  const downloads = path.join(home, 'Downloads');
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Starburst').click()`);
  const tail = '_Vellor-Filters_Starburst.png';
  const rows = [
    // 236 bytes in UTF-8, of them 80 in two-byte letters, then ASCII where it is cut
    ['Sommerfest-am-See-' + 'ä'.repeat(40) + 'x'.repeat(134) + '.png', 'Sommerfest-am-See-' + 'ä'.repeat(40) + 'x'.repeat(111)],
    // 250 bytes of two-byte letters: one byte is left over, no letter is cut in half
    ['Ü'.repeat(123) + '.png', 'Ü'.repeat(104)],
  ];
  for (const [photo, kept] of rows) {
    await h.dropPhoto(page, { name: photo, width: 300, height: 200, color: '#2850c8' });
    const expected = [kept + tail, kept + tail.replace('.png', ' (1).png')];
    assert.ok(Buffer.byteLength(expected[0]) <= NAME_BYTES && Buffer.byteLength(expected[0]) > NAME_BYTES - 2, expected[0]);
    const shown = (name) => h.waitFor(() => page.evaluate(`document.getElementById('st').textContent ===
      ${JSON.stringify('Gespeichert: ' + name)}`), 'the status to show ' + name);
    // the second export of the same name is numbered beside the first, with nothing cut
    const files = [];
    for (const name of expected) {
      await clickExport();
      files.push(await downloaded((n) => n === name));
      await shown(name);
    }
    for (const file of files) {
      assert.equal(file.png.width, 300);
      assert.equal(file.png.height, 200);
      assert.ok(Buffer.byteLength(file.name) <= 255 - '.download'.length, file.name);
    }
    // Nothing else of these exports lies beside them: no empty claim, no half-written file.
    const ours = fs.readdirSync(downloads).filter((n) => n.startsWith(kept.slice(0, 8))).sort();
    assert.deepEqual(ours, [...expected].sort());
  }
  assert.deepEqual(failures(), []);
});

test('an export the engine cannot write gives its claimed file back, says why on standard error, and names that file', { skip }, async () => {
  await studio();
  const downloads = path.join(home, 'Downloads');
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Starburst').click()`);
  await h.dropPhoto(page, { name: 'y'.repeat(240) + '.png', width: 300, height: 200, color: '#2850c8' });
  const stem = 'y'.repeat(209) + '_Vellor-Filters_Starburst';
  assert.equal(Buffer.byteLength(stem + '.png'), NAME_BYTES);
  // The name and its numbers up to 9 are taken: the claim gets " (10)", 243 bytes. The engine writes to
  // "<name>.download", or to "<name> (1).download" when that is taken, which is one byte too long.
  for (let i = 0; i < 10; i++) fs.writeFileSync(path.join(downloads, stem + (i ? ` (${i})` : '') + '.png'), 'earlier');
  const next = stem + ' (10).png';
  fs.writeFileSync(path.join(downloads, next + '.download'), 'left over');
  const before = fs.readdirSync(downloads).sort();
  await clickExport();
  const [line] = await h.waitFor(() => failures().length === 1 && failures(), 'the failure on standard error', { limitMs: 120000 });
  assert.match(line, new RegExp(`^Download not saved: ${escape(path.join(downloads, next))}: \\S`));
  await h.waitFor(() => !fs.existsSync(path.join(downloads, next)), 'the claimed file to be given back');
  // the engine's temporary file of that name was there before: it is not ours to remove
  assert.deepEqual(fs.readdirSync(downloads).sort(), before);
  // the status names the file that failed, not the taken one asked for
  const failed = await h.waitFor(() => page.evaluate(`(() => { const st = document.getElementById('st');
    return st.className === 'st er' && st.textContent; })()`), 'the failure in the status line');
  assert.match(failed, new RegExp(`^Nicht gespeichert: ${escape(next)} – Die Datei konnte nicht geschrieben werden \\(.+\\)\\.$`));

  // A download folder that is no folder: nothing can be claimed, and the system's reason is given.
  fs.renameSync(downloads, downloads + '.kept');
  fs.writeFileSync(downloads, 'no folder');
  try {
    await clickExport();
    const lines = await h.waitFor(() => failures().length === 2 && failures(), 'the second failure', { limitMs: 120000 });
    assert.equal(lines[1], `Download not saved: ${path.join(downloads, stem + '.png')}: Not a directory`);
    await h.waitFor(() => page.evaluate(`document.getElementById('st').textContent === ${JSON.stringify(
      `Nicht gespeichert: ${stem}.png – Der Download-Ordner ${downloads} ist kein Ordner.`)}`), 'the reason in the status line');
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
  await settled(file);
  return file;
}

// The page reports it saved as it hands the file over: waits until the download has stopped growing.
async function settled(file) {
  let last = -1;
  await h.waitFor(() => {
    const size = fs.existsSync(file) ? fs.statSync(file).size : 0;
    const still = size > 0 && size === last;
    last = size;
    return still;
  }, 'the file', { everyMs: 500 });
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

test('a video export in the window starts at the clip\'s first frame, and its next frame follows as in the clip', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const fx = kit.fixtures();
  const s = await h.studioSession();
  try {
    const file = await exportVideoInWindow(s, fx, 'numbered.webm', '320×180');
    const pics = kit.numberedPictures(file);
    const secs = kit.seconds(file);
    // The status names the file; the note follows only when the machine kept too little of the clip, and then
    // with the file's own figures.
    const st = await s.page.evaluate("document.getElementById('st').textContent");
    const m = /^Gespeichert: numbered_Vellor-Filters_Original\.webm(?: – nur (?:(\d+,\d) von 3,0 s)?(?:, )?(?:(\d+) von \d+ Bildern)? – der Rechner war zu langsam für die Echtzeit-Aufnahme)?$/.exec(st);
    assert.ok(m, st);
    const noted = /nur/.test(st);
    if (!noted) assert.ok(pics.length >= 45 && secs >= 2.7, `${pics.length} pictures in ${secs} s, and no note: "${st}"`);
    if (m[1]) assert.ok(Math.abs(Number(m[1].replace(',', '.')) - secs) <= 0.051, `${st}: the file lasts ${secs} s`);
    if (m[2]) assert.equal(Number(m[2]), pics.length, `${st}: the file holds ${pics.length} pictures`);
    assert.ok(secs < 3.4, `${secs} s for a 3 s clip`);
    assert.equal(pics[0].n, 0, 'the file starts at the clip\'s first frame');
    // No wait at the first picture, and the clip's start kept: the pictures of its first two seconds sit at
    // their own times in the clip, in the median within 0.1 s; the first that shows another frame no later than
    // 0.1 s after its time. How closely each single picture lands depends on the machine's load (a recorder
    // that drops pictures leaves fewer to measure the cut by), and is measured in bench/export-sync.js.
    // Before them only the first frame, repeated.
    const next = pics.findIndex((x) => x.n > 0);
    const early = pics.filter((x) => x.n > 0 && x.n < 60);
    const late = early.map((x) => x.t - pics[0].t - x.n / 30).sort((a, b) => a - b);
    const mid = late.length % 2 ? late[late.length >> 1] : (late[late.length / 2 - 1] + late[late.length / 2]) / 2;
    const where = early.map((x) => `${x.n}@${(x.t - pics[0].t).toFixed(3)}`).join(' ');
    assert.ok(Math.abs(mid) <= 0.1, `the first two seconds' pictures: ${where}`);
    assert.ok(pics[next].t - pics[0].t - pics[next].n / 30 <= 0.1 + 1 / 30,
      `clip frame ${pics[next].n} shown at ${(pics[next].t - pics[0].t).toFixed(3)} s`);
    // the clip in its order, to its end
    assert.ok(pics.every((x, i) => !i || x.n >= pics[i - 1].n), pics.map((x) => x.n).join(' '));
    if (!noted) assert.ok(pics[pics.length - 1].n >= 70, `the last picture is frame ${pics[pics.length - 1].n} of 89`);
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

// The seek bar moved to 80 % while the 8 s clip records, once it has passed 2.5 s: the export ends with its own
// message and writes no file; the video plays on, muted, from where it was moved; the next export is whole.
test('a seek during a video export in the window ends it with its own message and no file; the next export is whole',
  { skip, timeout: 600000 }, async () => {
    const kit = require('../web/export-kit.js');
    const fx = kit.fixtures();
    const s = await h.studioSession();
    try {
      const { page } = s;
      const downloads = path.join(s.home, 'Downloads');
      const files = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads) : []);
      await page.send('DOM.enable');
      const doc = await page.send('DOM.getDocument');
      const { nodeId } = await page.send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: '#file' });
      await page.send('DOM.setFileInputFiles', { nodeId, files: [path.join(fx, 'long.mp4')] });
      await h.waitFor(() => page.evaluate("document.getElementById('badge').textContent === 'long.mp4 · 320×180'"), 'the video');
      await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click()`);
      // In the page, in the task where it happens: the move, and what the page shows once the error appears.
      // The studio keeps its video to itself: it is found as the one element that plays.
      await page.evaluate(`(() => {
        const play = HTMLMediaElement.prototype.play;
        let v = null;
        HTMLMediaElement.prototype.play = function () { v = this; return play.call(this); };
        window.__saves = 0;
        const click = HTMLAnchorElement.prototype.click;
        HTMLAnchorElement.prototype.click = function () { if (this.download) window.__saves++; return click.call(this); };
        const st = document.getElementById('st');
        const mo = new MutationObserver(() => {
          if (window.__movedAt === undefined) {
            if (!v || v.currentTime <= 2.5 || st.textContent !== 'Export läuft in Echtzeit …') return;
            window.__movedAt = v.currentTime;
            const s = document.getElementById('seek');
            s.value = '800';
            s.dispatchEvent(new Event('input', { bubbles: true }));
            return;
          }
          if (!st.classList.contains('er')) return;
          mo.disconnect();
          window.__after = { text: st.textContent, bar: !document.getElementById('progWrap').hidden, muted: v.muted,
            loop: v.loop, paused: v.paused, at: v.currentTime, play: document.getElementById('play').textContent };
        });
        mo.observe(st, { childList: true, characterData: true, subtree: true });
        // the status line does not change while the clip plays: look again at each new picture of the export
        mo.observe(document.getElementById('prog'), { attributes: true });
        return true;
      })()`);
      const box = await page.evaluate(`(() => { const b = document.getElementById('go'); b.scrollIntoView({ block: 'center' });
        const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
      const click = async () => {
        for (const type of ['mousePressed', 'mouseReleased'])
          await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
      };
      await click();
      await h.waitFor(() => page.evaluate("!!window.__after && !document.getElementById('go').disabled"), 'the export to end',
        { limitMs: 120000 });
      const a = await page.evaluate('({ ...window.__after, movedAt: window.__movedAt })');
      assert.ok(a.movedAt > 2.5 && a.movedAt < 6.4, `moved at ${a.movedAt} s`);
      assert.ok(a.at >= 6.3 && a.at < 8, `the video stands where it was moved (${a.at} s)`);
      assert.deepEqual({ ...a, at: 0, movedAt: 0 }, { text: 'Export hat nicht geklappt: Error: Die Position im Video wurde während des Exports geändert.',
        bar: false, muted: true, loop: true, paused: false, at: 0, movedAt: 0, play: 'Pause' });
      // Nothing was handed to the download (a save comes before any end of the export), and no file is there.
      assert.equal(await page.evaluate('window.__saves'), 0);
      assert.deepEqual(files(), []);

      await click();
      const file = path.join(downloads, 'long_Vellor-Filters_Original.webm');
      await h.waitFor(() => page.evaluate("document.getElementById('st').className === 'st ok'"), 'the second export',
        { limitMs: 180000 });
      await settled(file);
      const st = await page.evaluate("document.getElementById('st').textContent");
      assert.ok(st.startsWith('Gespeichert: long_Vellor-Filters_Original.webm'), st);
      const secs = kit.seconds(file);
      assert.ok(secs > 6, `the next file lasts ${secs} s of 8`);
      assert.deepEqual(files(), ['long_Vellor-Filters_Original.webm']);
    } finally {
      await s.close();
      fs.rmSync(fx, { recursive: true, force: true });
    }
  });

test('a clip whose picture starts 0.5 s after its sound is exported with its sound beside its picture', { skip }, async () => {
  const kit = require('../web/export-kit.js');
  const fx = kit.fixtures();
  try {
    // Each export the first of a new window, as a user who starts the program and exports; the median of three
    // (a single recording on a busy machine can be off by a frame or two either way).
    const runs = [];
    for (let i = 0; i < 3; i++) {
      const s = await h.studioSession();
      try {
        const file = await exportVideoInWindow(s, fx, 'late.webm', '320×180');
        const r = kit.soundBehindPicture(file, 0.5, 4.5);
        assert.equal(r.pictures[0].n, 0, 'the file starts at the clip\'s first picture');
        assert.ok(r.beeps >= 7, `${r.beeps} of the clip's 9 beeps in the file`);
        runs.push(r.ms);
      } finally {
        await s.close();
      }
    }
    const mid = [...runs].sort((a, b) => a - b)[1];
    // the bound of lip sync in broadcasting: sound at most 45 ms early and at most 125 ms late
    assert.ok(mid >= -45 && mid <= 125, `sound behind picture: ${runs.map((x) => x.toFixed(0)).join(', ')} ms`);
  } finally {
    fs.rmSync(fx, { recursive: true, force: true });
  }
});
