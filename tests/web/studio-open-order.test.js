'use strict';
// Files opened one after another while an earlier one still loads (a big photo reduced in a worker, a video
// waiting for its first data): the file opened last is the one shown, exported and named, however late the
// earlier load finishes; a reduction still running is ended at once.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { PNG } = require('playwright-core/lib/utilsBundle');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');
const { frameMeans } = require('./export-kit.js');

const PIC = 'Dieses Bild kann hier nicht gelesen werden. JPG, PNG oder HEIC funktionieren.';
const PREPARING = 'Bild wird vorbereitet …';
let app;
let dir;
before(async () => {
  app = await launch();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-order-'));
});
after(async () => {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// An init script: every load the page starts (image, video, reducing worker) and whether it has finished, and
// the object URLs of opened files not yet revoked. A worker counts as finished once it answered, or once it was
// ended before it could.
function watchLoads() {
  window.__loads = [];
  const track = (kind) => {
    const r = { kind, done: false, answered: false, ended: false };
    window.__loads.push(r);
    return r;
  };
  const W = window.Worker;
  window.Worker = function (url, opts) {
    const w = new W(url, opts);
    const r = track('worker');
    const answer = () => { r.answered = r.done = true; };
    w.addEventListener('message', answer); // before the page's own handler
    w.addEventListener('error', answer);
    w.terminate = function () {
      if (!r.done) r.ended = r.done = true;
      return W.prototype.terminate.call(this);
    };
    return w;
  };
  const I = window.Image;
  window.Image = function () {
    const im = new I();
    const r = track('image');
    for (const n of ['load', 'error']) im.addEventListener(n, () => { r.done = true; });
    return im;
  };
  const make = document.createElement;
  document.createElement = function (tag, o) {
    const el = make.call(this, tag, o);
    if (/^video$/i.test(tag)) {
      const r = track('video');
      for (const n of ['loadeddata', 'error']) el.addEventListener(n, () => { r.done = true; });
    }
    return el;
  };
  window.__urls = new Map();
  const cou = URL.createObjectURL, rev = URL.revokeObjectURL;
  URL.createObjectURL = function (o) {
    const u = cou.call(this, o);
    if (o instanceof File) window.__urls.set(u, o.name);
    return u;
  };
  URL.revokeObjectURL = function (u) {
    window.__urls.delete(u);
    return rev.call(this, u);
  };
}

// Two halves of one colour each, made with ffmpeg (the page's own encoder would take long at these sizes).
function halves(name, w, hgt, left, right) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    `color=c=${left}:s=${w}x${hgt},drawbox=x=${w / 2}:y=0:w=${w / 2}:h=${hgt}:c=${right}:t=fill`,
    '-frames:v', '1', '-pix_fmt', 'rgb24', file]);
  return fs.readFileSync(file);
}
// An SVG the page decodes and a worker cannot, in two halves.
const halfSvg = (w, hgt, a, b) => Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${hgt}">` +
  `<rect width="${w / 2}" height="${hgt}" fill="rgb(${a})"/><rect x="${w / 2}" width="${w / 2}" height="${hgt}" fill="rgb(${b})"/></svg>`);
const RED = [255, 0, 0], GREEN = [0, 128, 0], BLUE = [0, 0, 255], YELLOW = [255, 255, 0], WHITE = [255, 255, 255];
const TEAL = [51, 102, 153], OCHRE = [200, 180, 40], AMBER = [224, 160, 32], PLUM = [140, 60, 120], LIME = [150, 220, 40];
const halfPng = (w, hgt, a, b) => h.png(w, hgt, (x) => (x < w / 2 ? a : b));

// The files: what the badge and the source state say once each is shown, and its colours left and right.
const F = {
  big: { name: 'riesig.png', type: 'image/png', make: () => halves('riesig.png', 12000, 8000, 'green', 'red'),
    badge: 'riesig.png · 12000×8000', state: ['riesig', false, true, 8192, 5461], colours: [GREEN, RED],
    out: ['riesig_Vellor-Filters_Original.png', 8192, 5462] },
  wide: { name: 'breit.png', type: 'image/png', make: () => halves('breit.png', 9000, 600, 'yellow', 'blue'),
    badge: 'breit.png · 9000×600', state: ['breit', false, true, 8192, 546], colours: [YELLOW, BLUE],
    out: ['breit_Vellor-Filters_Original.png', 8192, 546] },
  small: { name: 'klein.png', type: 'image/png', make: () => halfPng(300, 200, TEAL, OCHRE),
    badge: 'klein.png · 300×200', state: ['klein', false, false, 300, 200], colours: [TEAL, OCHRE],
    out: ['klein_Vellor-Filters_Original.png', 300, 200] },
  first: { name: 'vorher.png', type: 'image/png', make: () => halfPng(40, 20, RED, WHITE),
    badge: 'vorher.png · 40×20', state: ['vorher', false, false, 40, 20], colours: [RED, WHITE],
    out: ['vorher_Vellor-Filters_Original.png', 40, 20] },
  clip: { name: 'clip.mp4', type: 'video/mp4', make: () => h.video('clip.mp4', { w: 160, h: 90, seconds: 4, color: '0xe0a020' }),
    badge: 'clip.mp4 · 160×90', state: ['clip', true, false, 160, 90], colours: [AMBER, AMBER], video: true },
  svg: { name: 'vektor.svg', type: 'image/svg+xml', make: () => halfSvg(10000, 5000, PLUM, LIME),
    badge: 'vektor.svg · 10000×5000', state: ['vektor', false, true, 8192, 4096], colours: [PLUM, LIME],
    out: ['vektor_Vellor-Filters_Original.png', 8192, 4096] },
  junk: { name: 'kaputt.png', type: 'image/png', make: () => Buffer.from('no picture in here '.repeat(20)) },
};
const made = new Map();
const bytesOf = (f) => {
  if (!made.has(f)) made.set(f, f.make());
  return made.get(f);
};

// An init script: the page's own check whether its image element decodes what the worker could not (a
// one-pixel bitmap of it) answers only after 3 s, so that the next file is opened while it runs.
function slowCheck() {
  const cib = window.createImageBitmap;
  window.__checks = { started: 0, settled: 0 };
  window.createImageBitmap = function (src, ...rest) {
    const o = rest[rest.length - 1];
    if (!(o && o.resizeWidth === 1)) return cib.call(this, src, ...rest);
    window.__checks.started++;
    const done = new Promise((res) => setTimeout(res, 3000)).then(() => cib.call(this, src, ...rest));
    done.finally(() => { window.__checks.settled++; }).catch(() => {});
    return done;
  };
}

// Each step opens a file, then waits: 'shown' until it is the source, 'reducing' until its worker runs,
// 'checking' until the page checks a file its worker could not decode, or not at all. `exports`: the video's export is started as soon as it is shown. `workers`: how each
// reducing worker ended ('ended' = terminated before it answered); a function when the order of events
// decides how many there are.
const SEQUENCES = [
  { title: 'a big photo, then a small one while the big one is reduced', steps: [['big', 'reducing'], ['small', 'shown']],
    shows: 'small', workers: ['ended'] },
  { title: 'a big photo, then a small one at once', steps: [['big'], ['small']],
    shows: 'small', workers: (w) => w.every((x) => x === 'ended') },
  { title: 'a big photo, then a video exported at once', steps: [['big', 'reducing'], ['clip', 'shown']], exports: true,
    shows: 'clip', workers: ['ended'] },
  { title: 'a big photo, then another big one', steps: [['big', 'reducing'], ['wide', 'reducing']],
    shows: 'wide', workers: ['ended', 'answered'] },
  { title: 'a photo, a big photo, then a file that is no picture', steps: [['first', 'shown'], ['big', 'reducing'], ['junk']],
    shows: 'first', status: ['st er', PIC], workers: ['ended'] },
  { title: 'a small photo, then a big one', steps: [['small', 'shown'], ['big', 'reducing']],
    shows: 'big', workers: ['answered'] },
  { title: 'a small photo, then a big SVG', steps: [['small', 'shown'], ['svg', 'shown']],
    shows: 'svg', workers: ['answered'] },
  { title: 'a big SVG, then a small photo while the page checks it', steps: [['svg', 'checking'], ['small', 'shown']],
    init: [slowCheck], shows: 'small', workers: ['answered'] },
  { title: 'a video, then a photo at once', steps: [['clip'], ['small']], shows: 'small', workers: [] },
];

const near = (a, b, tol) => b.every((v, i) => Math.abs(a[i] - v) <= tol);

for (const q of SEQUENCES) {
  test(`${q.title}: ${F[q.shows].name} is the source`, { timeout: 600000 }, async () => {
    const s = await h.openStudio(app, { probe: true, init: [watchLoads, ...(q.init || [])] });
    const { page } = s;
    const workers = () => page.evaluate(() => window.__loads.filter((l) => l.kind === 'worker').length);
    try {
      let exported = null;
      for (const [key, wait] of q.steps) {
        const f = F[key];
        const running = await workers();
        await h.openFile(page, f.name, bytesOf(f), f.type);
        if (wait === 'shown') await h.waitBadge(page, f.badge);
        if (wait === 'reducing') {
          await page.waitForFunction(([n, t]) => window.__loads.filter((l) => l.kind === 'worker').length > n &&
            document.getElementById('st').textContent === t, [running, PREPARING], h.POLL);
        }
        if (wait === 'checking') await page.waitForFunction(() => window.__checks.started > 0, null, h.POLL);
        if (q.exports && wait === 'shown') {
          exported = page.waitForEvent('download', { timeout: 180000 });
          exported.catch(() => {}); // looked at below, once the export has ended
          await page.evaluate(() => document.getElementById('go').click());
          await page.waitForFunction(() => !document.getElementById('go').disabled, null, { ...h.POLL, timeout: 180000 });
        }
      }
      // Everything started has finished (or was ended): a late answer would have arrived by now.
      await page.waitForFunction(() => window.__loads.every((l) => l.done) &&
        (!window.__checks || window.__checks.settled === window.__checks.started), null, { ...h.POLL, timeout: 180000 });
      await h.frames(page, 3);

      const want = F[q.shows];
      const tol = want.video ? 24 : 6;
      assert.equal(await page.evaluate(() => document.getElementById('badge').textContent), want.badge);
      const st = await page.evaluate(() => window.__probe.state());
      assert.deepEqual([st.fileName, st.isVideo, st.staged, st.srcW, st.srcH], want.state);
      const shown = await h.samplePreview(page, [[0.25, 0.5], [0.75, 0.5]]);
      shown.forEach((px, i) => assert.ok(near(px, want.colours[i], tol), `preview ${i}: ${px}`));
      if (!want.video) {
        const th = await h.readThumb(page, 0); // Original
        for (const [i, x] of [[0, 56], [1, 168]]) {
          const px = th.slice((70 * 224 + x) * 4, (70 * 224 + x) * 4 + 3);
          assert.ok(near(px, want.colours[i], tol), `thumbnail ${i}: ${px}`);
        }
      }
      const ended = await page.evaluate(() => window.__loads.filter((l) => l.kind === 'worker')
        .map((l) => (l.ended ? 'ended' : l.answered ? 'answered' : 'running')));
      if (typeof q.workers === 'function') assert.ok(q.workers(ended), `workers: ${ended}`);
      else assert.deepEqual(ended, q.workers);
      // Object URLs of opened files: only a video source keeps its own.
      assert.deepEqual(await page.evaluate(() => [...window.__urls.values()]), want.video ? [want.name] : []);

      const status = () => page.evaluate(() => [document.getElementById('st').className, document.getElementById('st').textContent]);
      if (q.exports) {
        const name = 'clip_Vellor-Filters_Original.mp4';
        assert.deepEqual(await status(), ['st ok', 'Gespeichert: ' + name]);
        const dl = await exported;
        assert.equal(dl.suggestedFilename(), name);
        const out = path.join(dir, 'out-' + name);
        await dl.saveAs(out);
        const means = frameMeans(out);
        assert.ok(means.length > 0, 'frames in the file');
        means.forEach((m, i) => assert.ok(near(m, AMBER, 24), `frame ${i}: ${m.map(Math.round)}`));
      } else {
        assert.deepEqual(await status(), q.status || ['st', '']);
        const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 180000 }),
          page.evaluate(() => document.getElementById('go').click())]);
        const [name, w, hgt] = want.out;
        assert.equal(dl.suggestedFilename(), name);
        const out = path.join(dir, 'out-' + name);
        await dl.saveAs(out);
        const png = PNG.sync.read(fs.readFileSync(out));
        assert.deepEqual([png.width, png.height], [w, hgt]);
        for (const [i, fx] of [[0, 0.25], [1, 0.75]]) {
          const k = (png.width * Math.floor(png.height / 2) + Math.floor(fx * png.width)) * 4;
          const px = [png.data[k], png.data[k + 1], png.data[k + 2]];
          assert.ok(near(px, want.colours[i], tol), `export ${i}: ${px}`);
        }
      }
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
}
