'use strict';
// "Foto exportieren" while a photo is being prepared (reduced in a worker): the button is off until the photo
// is shown or refused, so the picture before it is never saved in its place; a save's "Gespeichert: …" line
// stays when a photo finishes preparing after it; the saved file's name belongs to the pixels it holds.
// The worker's answers and the PNG encoding are held by the test, so each sequence runs in the order written.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const { PNG } = require('playwright-core/lib/utilsBundle');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

const PREPARING = 'Bild wird vorbereitet …';
const PIC = 'Dieses Bild kann hier nicht gelesen werden. JPG, PNG oder HEIC funktionieren.';
let app;
let dir;
before(async () => {
  app = await launch();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-prepare-'));
});
after(async () => {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// An init script: each reducing worker stands behind a stand-in that keeps its answer until the test releases
// it (`__workers[i].release()`); an ended worker's answer is never delivered, as with a real one. The PNG
// encoding of an export waits while `__holdPng` is true, until `__releasePng()`.
function holdAll() {
  const W = window.Worker;
  window.__workers = [];
  window.Worker = function (url, opts) {
    const real = new W(url, opts);
    let answer = null;
    let wake = null;
    const fake = {
      onmessage: null, onerror: null, ended: false, answered: false,
      postMessage: (m, t) => real.postMessage(m, t),
      terminate() { fake.ended = true; real.terminate(); },
      // resolves once the answer has been handed to the page
      release: () => new Promise((res) => {
        const go = () => {
          if (fake.ended) return res(false);
          answer();
          res(true);
        };
        if (answer || fake.ended) go();
        else wake = go;
      }),
    };
    const keep = (fn) => {
      fake.answered = true;
      answer = fn;
      if (wake) wake();
    };
    real.onmessage = (e) => keep(() => fake.onmessage && fake.onmessage({ data: e.data }));
    real.onerror = (e) => {
      e.preventDefault();
      keep(() => fake.onerror && fake.onerror({ preventDefault() {} }));
    };
    window.__workers.push(fake);
    return fake;
  };
  window.__holdPng = false;
  const held = [];
  const toBlob = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (cb, ...rest) {
    if (!window.__holdPng) return toBlob.call(this, cb, ...rest);
    // The pixels are taken now, as the engine does; only their delivery waits.
    return toBlob.call(this, (b) => held.push(() => cb(b)), ...rest);
  };
  window.__pngsHeld = () => held.length;
  window.__releasePng = () => {
    window.__holdPng = false;
    for (const f of held.splice(0)) f();
  };
}

// Made with ffmpeg (the page's own encoder would take long at these sizes).
function lavfi(name, source) {
  const file = path.join(dir, name);
  if (!fs.existsSync(file)) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', source, '-frames:v', '1', '-pix_fmt', 'rgb24', file]);
  }
  return fs.readFileSync(file);
}
// A PNG whose header promises 9000 x 6000 but whose pixel data is no deflate stream.
function corruptPng() {
  const out = Buffer.from(h.solid(2, 2, [0, 0, 0]));
  out.writeUInt32BE(9000, 16);
  out.writeUInt32BE(6000, 20);
  out.writeUInt32BE(zlib.crc32(out.subarray(12, 29)), 29);
  const idat = out.indexOf('IDAT');
  out.fill(0x5a, idat + 4, idat + 12);
  return out;
}

const TEAL = [51, 102, 153], OCHRE = [200, 180, 40], RED = [255, 0, 0], BLUE = [0, 0, 255];
// The files: the badge once shown, the saved name and size under Original, and the colour in the middle.
// The texture limit is held at 2048 here, so a photo above it is prepared and exported at 2048.
const F = {
  small: { name: 'klein.png', make: () => h.solid(640, 480, TEAL), badge: 'klein.png · 640×480',
    out: ['klein_Vellor-Filters_Original.png', 640, 480], colour: TEAL },
  other: { name: 'anders.png', make: () => h.solid(300, 200, OCHRE), badge: 'anders.png · 300×200',
    out: ['anders_Vellor-Filters_Original.png', 300, 200], colour: OCHRE },
  big: { name: 'gross.png', make: () => lavfi('gross.png', 'color=c=red:s=9000x9000'), badge: 'gross.png · 9000×9000',
    out: ['gross_Vellor-Filters_Original.png', 2048, 2048], colour: RED },
  wide: { name: 'breit.png', make: () => lavfi('breit.png', 'color=c=blue:s=9000x600'), badge: 'breit.png · 9000×600',
    out: ['breit_Vellor-Filters_Original.png', 2048, 138], colour: BLUE },
  broken: { name: 'kaputt.png', make: corruptPng },
};

async function studio() {
  const s = await h.openStudio(app, { textureLimit: 2048, init: [holdAll] });
  const { page } = s;
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await h.pick(page, 0);
  await h.setStrength(page, 100);
  const open = (f) => h.openFile(page, f.name, f.make());
  const state = () => page.evaluate(() => ({
    st: [document.getElementById('st').className, document.getElementById('st').textContent],
    go: document.getElementById('go').disabled, badge: document.getElementById('badge').textContent,
  }));
  const preparing = (n) => page.waitForFunction(([k, t]) => window.__workers.length === k &&
    document.getElementById('st').textContent === t, [n, PREPARING], h.POLL);
  const release = (i) => page.evaluate((k) => window.__workers[k].release(), i);
  // A click of the user's on the button, wherever it stands and whether or not it can be used.
  const click = () => page.click('#go', { force: true });
  return { ...s, page, downloads, open, state, preparing, release, click };
}

// The download, saved and decoded: its name, size and the colour in its middle.
async function look(dl) {
  const file = path.join(dir, 'out-' + Date.now() + '-' + dl.suggestedFilename());
  await dl.saveAs(file);
  const png = PNG.sync.read(fs.readFileSync(file));
  fs.rmSync(file);
  const i = (png.width * Math.floor(png.height / 2) + Math.floor(png.width / 2)) * 4;
  return { name: dl.suggestedFilename(), size: [png.width, png.height], colour: [png.data[i], png.data[i + 1], png.data[i + 2]] };
}
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);
function assertSaved(got, f, what) {
  assert.deepEqual([got.name, ...got.size], f.out, what);
  assert.ok(near(got.colour, f.colour), `${what}: colour ${got.colour}`);
}
// The download event comes on its own way: waits for the count (bounded by the test's own timeout).
async function downloaded(s, n) {
  while (s.downloads.length < n) await new Promise((r) => setTimeout(r, 50));
  assert.equal(s.downloads.length, n);
}
// An export through the button that must work now: the file saved and the status naming it.
async function exportsNow(s, f) {
  assert.equal((await s.state()).go, false, 'the button can be used');
  const n = s.downloads.length;
  await s.click();
  await s.page.waitForFunction((k) => !document.getElementById('go').disabled &&
    document.getElementById('st').textContent.startsWith('Gespeichert: '), n, h.POLL);
  await downloaded(s, n + 1);
  assertSaved(await look(s.downloads[n]), f, 'export');
  assert.deepEqual((await s.state()).st, ['st ok', 'Gespeichert: ' + f.out[0]]);
}

test('a photo being prepared: the button is off and a click saves nothing; once shown, that photo is exported', async () => {
  const s = await studio();
  try {
    await s.open(F.small);
    await h.waitBadge(s.page, F.small.badge);
    await s.open(F.big);
    await s.preparing(1);
    assert.deepEqual(await s.state(), { st: ['st', PREPARING], go: true, badge: F.small.badge });
    await s.click();
    await s.click();
    await s.release(0);
    await h.waitBadge(s.page, F.big.badge);
    assert.deepEqual(await s.state(), { st: ['st', ''], go: false, badge: F.big.badge });
    assert.deepEqual(s.downloads, [], 'nothing saved while the photo was prepared');
    await exportsNow(s, F.big);
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('an export clicked, then a big photo opened before the save: the file is the photo clicked, under its name, ' +
  'and its "Gespeichert" line stays when the big photo appears', async () => {
  const s = await studio();
  try {
    await s.open(F.small);
    await h.waitBadge(s.page, F.small.badge);
    await s.page.evaluate(() => { window.__holdPng = true; });
    await s.click();
    await s.page.waitForFunction(() => window.__pngsHeld() === 1, null, h.POLL);
    assert.equal((await s.state()).go, true, 'off during the export');
    await s.open(F.big);
    await s.preparing(1);
    await s.page.evaluate(() => window.__releasePng());
    await s.page.waitForFunction(() => document.getElementById('st').textContent.startsWith('Gespeichert: '), null, h.POLL);
    assert.deepEqual(await s.state(), { st: ['st ok', 'Gespeichert: ' + F.small.out[0]], go: true, badge: F.small.badge },
      'saved, the button still off while the big photo is prepared');
    await s.release(0);
    await h.waitBadge(s.page, F.big.badge);
    assert.deepEqual(await s.state(), { st: ['st ok', 'Gespeichert: ' + F.small.out[0]], go: false, badge: F.big.badge });
    await downloaded(s, 1);
    assertSaved(await look(s.downloads[0]), F.small, 'the photo clicked');
    await exportsNow(s, F.big);
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('an export clicked, then a small photo shown before the PNG is encoded: the name goes with the pixels', async () => {
  const s = await studio();
  try {
    await s.open(F.small);
    await h.waitBadge(s.page, F.small.badge);
    await s.page.evaluate(() => { window.__holdPng = true; });
    await s.click();
    await s.page.waitForFunction(() => window.__pngsHeld() === 1, null, h.POLL);
    await s.open(F.other);
    await h.waitBadge(s.page, F.other.badge);
    await s.page.evaluate(() => window.__releasePng());
    await s.page.waitForFunction(() => !document.getElementById('go').disabled, null, h.POLL);
    assert.deepEqual(await s.state(), { st: ['st ok', 'Gespeichert: ' + F.small.out[0]], go: false, badge: F.other.badge });
    await downloaded(s, 1);
    assertSaved(await look(s.downloads[0]), F.small, 'the photo clicked');
    await exportsNow(s, F.other);
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('a photo whose preparation fails: the message, and the button usable again for the photo still shown', async () => {
  const s = await studio();
  try {
    await s.open(F.small);
    await h.waitBadge(s.page, F.small.badge);
    await s.open(F.broken);
    await s.preparing(1);
    assert.equal((await s.state()).go, true);
    await s.release(0);
    await s.page.waitForFunction((m) => document.getElementById('st').textContent === m, PIC, h.POLL);
    assert.deepEqual(await s.state(), { st: ['st er', PIC], go: false, badge: F.small.badge });
    await exportsNow(s, F.small);
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

// Another file opened while a photo is prepared: the button follows the file opened last.
const OTHERS = [
  { title: 'another big photo', next: 'wide', prepares: true },
  { title: 'a small photo', next: 'other', prepares: false },
];
for (const c of OTHERS) {
  test(`${c.title} opened while a photo is prepared: the button follows it, and it is what is exported`, async () => {
    const s = await studio();
    try {
      await s.open(F.small);
      await h.waitBadge(s.page, F.small.badge);
      await s.open(F.big);
      await s.preparing(1);
      const next = F[c.next];
      await s.open(next);
      if (c.prepares) {
        await s.preparing(2);
        assert.deepEqual(await s.state(), { st: ['st', PREPARING], go: true, badge: F.small.badge });
        await s.click();
        assert.equal(await s.release(0), false, 'the first reduction was ended');
        assert.deepEqual(await s.state(), { st: ['st', PREPARING], go: true, badge: F.small.badge });
        await s.release(1);
      }
      await h.waitBadge(s.page, next.badge);
      assert.deepEqual(await s.state(), { st: ['st', ''], go: false, badge: next.badge });
      assert.equal(await s.page.evaluate(() => window.__workers[0].ended), true);
      assert.deepEqual(s.downloads, []);
      await exportsNow(s, next);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });
}
