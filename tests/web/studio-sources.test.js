'use strict';
// Opening photos and videos: the open button, drops, the video-or-picture rule, errors and the video transport.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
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
  s = await h.openStudio(app, { probe: true, init: [countLoads] });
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
  ];
  for (const c of cases) {
    await h.openFile(page, c.name, junk, c.type);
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
