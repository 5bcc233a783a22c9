'use strict';
// Opening photos and videos: the open button, drops, the video-or-picture rule, errors and the video transport.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

// Records the name of every file the page turns into an object URL: one entry per load.
function countLoads() {
  const make = URL.createObjectURL;
  window.__opened = [];
  URL.createObjectURL = function (o) {
    if (o instanceof File) window.__opened.push(o.name);
    return make.call(this, o);
  };
}

let app;
let s;
let page;
before(async () => {
  app = await launch();
  s = await h.openStudio(app, { probe: true, init: [countLoads, h.countDraws] });
  page = s.page;
});
after(async () => { await s?.close(); await app?.close(); });

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const opened = () => page.evaluate(() => window.__opened.splice(0));
const state = () => page.evaluate(() => window.__probe.state());
const pixel = async () => (await h.samplePreview(page, [[0.5, 0.5]]))[0].slice(0, 3);
const near = (a, b, tol = 24) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
const GREEN = [0, 128, 0]; // ffmpeg's "green"
const RED = [255, 0, 0];

test('the open button opens a photo; the same file chosen twice opens twice', async () => {
  const buf = h.solid(40, 20, [200, 40, 10]);
  for (let round = 0; round < 2; round++) {
    const chooser = page.waitForEvent('filechooser');
    await page.click('#open');
    await (await chooser).setFiles({ name: 'holiday.jpg.png', mimeType: 'image/png', buffer: buf });
    await h.waitBadge(page, 'holiday.jpg.png · 40×20');
    assert.deepEqual(await opened(), ['holiday.jpg.png']);
    // Emptied after each choice, so the dialog reports the same file again as a change.
    assert.equal(await page.evaluate(() => document.getElementById('file').value), '');
  }
  assert.deepEqual(await h.previewSize(page), [40, 20]);
  assert.deepEqual(await pixel(), [200, 40, 10]);
  assert.equal(await text('go'), 'Foto exportieren');
  assert.equal(await page.evaluate(() => document.getElementById('vid').hidden), true);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('st').className, document.getElementById('st').textContent]), ['st', '']);
  assert.equal((await state()).fileName, 'holiday.jpg');
});

// Dispatches dragenter then drop on the element matching target, carrying the given files (or only text).
async function drop(target, files) {
  return page.evaluate(async ({ sel, list }) => {
    const dt = new DataTransfer();
    if (!list.length) dt.setData('text/plain', 'https://example.invalid/picture.png');
    for (const f of list) {
      const bytes = Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], f.name, { type: f.type }));
    }
    const el = document.querySelector(sel);
    el.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const lit = document.getElementById('viewer').classList.contains('on');
    const ev = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    el.dispatchEvent(ev);
    return { lit, prevented: ev.defaultPrevented, after: document.getElementById('viewer').classList.contains('on') };
  }, { sel: target, list: files.map((f) => ({ ...f, b64: f.buf.toString('base64') })) });
}

test('drops on the viewer and elsewhere open the first file once', async () => {
  const red = h.solid(30, 10, RED);
  const blue = h.solid(10, 30, [0, 0, 255]);
  const cases = [
    { target: '#viewer', files: [{ name: 'one.png', type: 'image/png', buf: red }], badge: 'one.png · 30×10', lit: true },
    { target: '#gl', files: [{ name: 'two.png', type: 'image/png', buf: blue }], badge: 'two.png · 10×30', lit: true },
    { target: '.tb', files: [{ name: 'bar.png', type: 'image/png', buf: red }], badge: 'bar.png · 30×10', lit: false },
    { target: '.f', files: [{ name: 'foot.png', type: 'image/png', buf: blue }], badge: 'foot.png · 10×30', lit: false },
    {
      target: '#viewer', lit: true, badge: 'first.png · 30×10',
      files: ['first.png', 'second.png', 'third.png'].map((name) => ({ name, type: 'image/png', buf: red })),
    },
    { target: '#viewer', files: [], badge: null, lit: true }, // text only: nothing opens
  ];
  for (const c of cases) {
    const before = await text('badge');
    const r = await drop(c.target, c.files);
    assert.equal(r.lit, c.lit, `highlight while dragging over ${c.target}`);
    assert.equal(r.after, false, 'highlight removed by the drop');
    assert.equal(r.prevented, true, 'drop handled by the page');
    if (c.badge) await h.waitBadge(page, c.badge);
    await h.frames(page, 2);
    assert.deepEqual(await opened(), c.files.slice(0, 1).map((f) => f.name), `${c.target} ${c.badge}`);
    if (!c.badge) assert.equal(await text('badge'), before);
  }
});

test('videos by type or by name, pictures otherwise; the badge and the file base follow', async () => {
  const clip = h.video('clip.mp4', { w: 64, h: 48, seconds: 2, color: 'green' });
  const cases = [
    { name: 'clip.final.MOV', type: '', buf: clip, video: true, base: 'clip.final', badge: 'clip.final.MOV · 64×48' },
    { name: '.mp4', type: '', buf: clip, video: true, base: '', badge: '.mp4 · 64×48' },
    { name: 'movie', type: 'video/mp4', buf: clip, video: true, base: 'movie', badge: 'movie · 64×48' },
    { name: 'notes', type: '', buf: h.solid(4, 2, RED), video: false, base: 'notes', badge: 'notes · 4×2' },
    { name: 'Clip.WebM.png', type: 'image/png', buf: h.solid(4, 2, RED), video: false, base: 'Clip.WebM', badge: 'Clip.WebM.png · 4×2' },
  ];
  for (const c of cases) {
    await h.openFile(page, c.name, c.buf, c.type);
    await h.waitBadge(page, c.badge);
    const st = await state();
    assert.equal(st.isVideo, c.video, c.name);
    assert.equal(st.fileName, c.base, c.name);
    assert.equal(await page.evaluate(() => document.getElementById('vid').hidden), !c.video, c.name);
    assert.equal(await text('go'), c.video ? 'Video exportieren' : 'Foto exportieren');
    if (c.video) {
      assert.equal(await text('play'), 'Pause');
      assert.equal(st.paused, false, 'a new video plays');
      // The preview shows the video, and the thumbnails follow shortly after its first frame.
      assert.ok(near(await pixel(), GREEN), c.name);
      await page.waitForFunction(() => {
        const d = document.querySelector('#filters canvas').getContext('2d').getImageData(112, 70, 1, 1).data;
        return d[1] > 100 && d[0] < 40;
      }, null, h.POLL);
    } else {
      assert.deepEqual(await pixel(), RED);
    }
  }
});

// One second of a tone in MP4, with no picture at all.
function soundOnly() {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'aac',
    '-movflags', 'frag_keyframe+empty_moov', '-f', 'mp4', '-']);
}

test('unreadable files leave the source as it was and say so', async () => {
  await h.openFile(page, 'keep.png', h.solid(24, 12, RED));
  await h.waitBadge(page, 'keep.png · 24×12');
  const PIC = 'Dieses Bild kann hier nicht gelesen werden. JPG, PNG oder HEIC funktionieren.';
  const VID = 'Dieses Video kann hier nicht gelesen werden. MP4 (H.264) oder MOV funktionieren am besten.';
  const junk = Buffer.from('this is not a picture or a video'.repeat(8));
  const cases = [
    { name: 'bad.png', type: 'image/png', msg: PIC },
    { name: 'report.pdf', type: 'application/pdf', msg: PIC },
    { name: 'song.mp3', type: 'audio/mpeg', msg: PIC },
    { name: 'broken.mp4', type: 'video/mp4', msg: VID },
    { name: 'broken.mov', type: '', msg: VID },
    // sound the engine plays, without a picture it can show (as a video whose picture it cannot decode)
    { name: 'voice.mp4', type: 'video/mp4', msg: VID, bytes: soundOnly() },
  ];
  for (const c of cases) {
    await h.openFile(page, c.name, c.bytes || junk, c.type);
    await page.waitForFunction((m) => document.getElementById('st').textContent === m, c.msg, h.POLL);
    assert.equal(await page.evaluate(() => document.getElementById('st').className), 'st er');
    assert.equal(await text('badge'), 'keep.png · 24×12', c.name);
    assert.deepEqual(await h.previewSize(page), [24, 12]);
    assert.deepEqual(await pixel(), RED);
    // The status reset happens with the next good load only.
    await h.openFile(page, 'keep.png', h.solid(24, 12, RED));
    await page.waitForFunction(() => document.getElementById('st').textContent === '', null, h.POLL);
    assert.equal(await page.evaluate(() => document.getElementById('st').className), 'st');
  }
  assert.deepEqual(s.errors, []);
});

test('play, pause and seek; times read as minutes and seconds', async () => {
  // A still source ignores the play button.
  await h.openFile(page, 'still.png', h.solid(8, 8, RED));
  await h.waitBadge(page, 'still.png · 8×8');
  await page.evaluate(() => { document.getElementById('play').textContent = 'x'; document.getElementById('play').click(); });
  assert.equal(await text('play'), 'x');

  const cases = [
    // seconds, seek value, expected time output
    { seconds: 60, seek: 500, time: '0:30 / 1:00', at: 30 },
    { seconds: 83.4, seek: 95, time: '0:07 / 1:23', at: 7.923 },
    { seconds: 83.4, seek: 1000, time: '1:23 / 1:23', at: 83.4 },
    { seconds: 3725.4, seek: 0, time: '0:00 / 62:05', at: 0 },
  ];
  let last = null;
  for (const c of cases) {
    const name = `t${c.seconds}.mp4`;
    if (last !== c.seconds) {
      await h.openFile(page, name, h.video(name, { w: 16, h: 16, seconds: c.seconds, fps: 5 }), 'video/mp4');
      await h.waitBadge(page, `${name} · 16×16`);
      last = c.seconds;
      assert.equal(await text('play'), 'Pause');
      await page.click('#play');
      assert.equal(await text('play'), 'Abspielen');
      assert.equal((await state()).paused, true);
    }
    await page.evaluate((v) => {
      const el = document.getElementById('seek');
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, c.seek);
    await page.waitForFunction((t) => document.getElementById('time').textContent === t, c.time, h.POLL);
    assert.ok(Math.abs((await state()).currentTime - c.at) < 0.01, `${name} at ${c.at}`);
  }
  // Playing again moves the time on; the seek bar follows.
  await page.click('#play');
  assert.equal(await text('play'), 'Pause');
  assert.equal((await state()).paused, false);
  await page.waitForFunction(() => document.getElementById('time').textContent !== '0:00 / 62:05', null, h.POLL);
  assert.ok(Number(await page.evaluate(() => document.getElementById('seek').value)) >= 0);
});

const draws = () => page.evaluate(() => window.__draws);
// The canvas against a fresh preview draw of the current state (see the probe); then a frame for the loop,
// since that check draws too.
async function stale(pg = page) {
  const r = await pg.evaluate(() => window.__probe.stale());
  await h.frames(pg, 2);
  return r;
}

test('the preview draws only when its picture would change, and then at once', async () => {
  await h.openFile(page, 'calm.png', h.noise(160, 100, 3));
  await h.waitBadge(page, 'calm.png · 160×100');
  await h.pick(page, 0);
  await h.setStrength(page, 100);
  await h.frames(page, 3);
  const N = 6;
  const rows = [
    // what happens, draws up to the first frame after it, draws in the N frames after that (an act may
    // return its own starting count)
    { what: 'nothing, under Original', act: async () => {}, first: 0, more: 0 },
    { what: 'another filter', act: () => h.pick(page, 2), first: 1, more: 0 },
    { what: 'another strength', act: () => h.setStrength(page, 60), first: 1, more: 0 },
    { what: 'the same strength again', act: () => h.setStrength(page, 60), first: 0, more: 0 },
    { what: 'another window size', act: () => page.setViewportSize({ width: 1100, height: 820 }), first: 1, more: 0 },
    {
      what: 'another source (and its 31 thumbnails)', first: 32, more: 0,
      act: async () => { await h.openFile(page, 'other.png', h.noise(160, 100, 4)); await h.waitBadge(page, 'other.png · 160×100'); },
    },
    { what: 'Ripple, which moves', act: () => h.pick(page, 1), moves: true },
    { what: 'Pinhole, which moves', act: () => h.pick(page, 21), moves: true },
    {
      // counted from the click itself, in the page: until then the moving filter draws on
      what: 'back to a still filter', first: 1, more: 0,
      act: () => page.evaluate(() => {
        const d0 = window.__draws;
        document.querySelectorAll('#filters .fl')[13].click();
        return d0;
      }),
    },
  ];
  for (const r of rows) {
    let d0 = await draws();
    d0 = (await r.act()) ?? d0;
    await h.frames(page, 1);
    const d1 = await draws();
    await h.frames(page, N);
    const d2 = await draws();
    if (r.moves) {
      // a draw on every frame (round trips between the page and the test may let a frame or two more pass)
      assert.ok(d1 - d0 >= 1 && d2 - d1 >= N, `${r.what}: ${d1 - d0} then ${d2 - d1} draws`);
    } else {
      assert.deepEqual({ what: r.what, first: d1 - d0, more: d2 - d1 }, { what: r.what, first: r.first, more: r.more });
      // What stays on the canvas is what drawing on every frame would show.
      assert.deepEqual(await stale(), { size: [160, 100], differ: 0 }, r.what);
    }
  }
  await page.setViewportSize({ width: 1200, height: 900 });
});

test('after the thumbnails or a photo export drew into the canvas, the next frame shows the preview again', async () => {
  await h.openFile(page, 'wide.png', h.png(1700, 1000, (x, y) => [x & 255, y & 255, (x ^ y) & 255]));
  await h.waitBadge(page, 'wide.png · 1700×1000');
  await h.pick(page, 0);
  await h.frames(page, 2);
  const rows = [
    { what: 'thumbnails', size: [320, 188], act: () => { window.__probe.renderThumbs(); } },
    { what: 'photo export', size: [1700, 1000], act: () => { document.getElementById('go').click(); } },
  ];
  for (const r of rows) {
    // The other draw, and the canvas right after it, in one task.
    const size = await page.evaluate((f) => {
      (0, eval)('(' + f + ')')();
      const cv = document.getElementById('gl');
      return [cv.width, cv.height];
    }, r.act.toString());
    assert.deepEqual(size, r.size, r.what);
    await h.frames(page, 1);
    assert.deepEqual(await stale(), { size: [1600, 942], differ: 0 }, r.what);
    await page.waitForFunction(() => !document.getElementById('go').disabled, null, h.POLL);
  }
});

// Red for the first second, blue for the next, 30 frames a second.
function twoColours() {
  const out = path.join(h.tmp, 'red-blue.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    'color=c=red:s=64x48:r=30:d=1[a];color=c=blue:s=64x48:r=30:d=1[b];[a][b]concat=n=2:v=1:a=0',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '1', out]);
  return require('node:fs').readFileSync(out);
}

test('a video redraws on each of its frames; paused, only when it is sought', async () => {
  const clip = twoColours();
  const noCallback = () => { delete HTMLVideoElement.prototype.requestVideoFrameCallback; };
  const rows = [
    { what: 'frames told by the engine', init: [] },
    { what: 'frames told by the video\'s time', init: [noCallback] },
  ];
  for (const r of rows) {
    const t = await h.openStudio(app, { probe: true, init: [h.countDraws, ...r.init] });
    const pg = t.page;
    await h.openFile(pg, 'red-blue.mp4', clip, 'video/mp4');
    await h.waitBadge(pg, 'red-blue.mp4 · 64×48');
    // The thumbnails follow 300 ms after the first frame, which set the badge: a later timer runs after them.
    await pg.evaluate(() => new Promise((r) => setTimeout(r, 400)));
    // Two seconds of playing (it loops): the frames that arrive, the animation frames, the preview's draws.
    const play = await pg.evaluate(() => new Promise((done) => {
      const v = window.__probe.video();
      const d0 = window.__draws;
      const times = new Set();
      let frames = 0;
      let rafs = 0;
      if (v.requestVideoFrameCallback) {
        const on = () => { frames++; v.requestVideoFrameCallback(on); };
        v.requestVideoFrameCallback(on);
      }
      const t0 = performance.now();
      const step = () => {
        rafs++;
        times.add(v.currentTime);
        if (performance.now() - t0 < 2000) requestAnimationFrame(step);
        else done({ frames, rafs, times: times.size, draws: window.__draws - d0, paused: v.paused });
      };
      requestAnimationFrame(step);
    }));
    assert.equal(play.paused, false, r.what);
    if (r.init.length) {
      assert.ok(play.draws >= play.times - 1 && play.draws <= play.rafs + 1, `${r.what}: ${JSON.stringify(play)}`);
    } else {
      // each frame that arrives is drawn once (how many arrive depends on the machine's load)
      assert.ok(play.frames >= 3 && Math.abs(play.draws - play.frames) <= 1, `${r.what}: ${JSON.stringify(play)}`);
    }
    // Paused: the preview follows each seek, and draws nothing in between.
    await pg.click('#play');
    const BLUE = [0, 0, 255];
    for (const [at, colour] of [[775, BLUE], [225, RED], [875, BLUE], [125, RED]]) {
      await pg.evaluate((x) => {
        const el = document.getElementById('seek');
        el.value = String(x);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, at);
      await pg.waitForFunction(([x, c]) => {
        const v = window.__probe.video();
        if (v.seeking || Math.abs(v.currentTime - x / 500) > 0.01) return false;
        const gl = document.getElementById('gl').getContext('webgl');
        const px = new Uint8Array(4);
        gl.readPixels(32, 24, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return c.every((v, i) => Math.abs(v - px[i]) < 40);
      }, [at, colour], h.POLL);
      await h.frames(pg, 2); // the frame the seek landed on may still be on its way to the canvas
      const d0 = await pg.evaluate(() => window.__draws);
      await h.frames(pg, 6);
      assert.equal(await pg.evaluate(() => window.__draws) - d0, 0, `${r.what}: paused at ${at / 500} s`);
      assert.deepEqual(await stale(pg), { size: [64, 48], differ: 0 }, `${r.what}: paused at ${at / 500} s`);
    }
    assert.deepEqual(t.errors, []);
    await t.close();
  }
});
