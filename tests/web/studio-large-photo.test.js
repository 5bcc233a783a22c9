'use strict';
// Photos larger than the largest size anything draws them (the photo export's 8192 px): held reduced to that
// size, each pixel the mean of its area, the full-size decode never kept; photos up to it held as they are.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { PNG } = require('playwright-core/lib/utilsBundle');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

const PIC = 'Dieses Bild kann hier nicht gelesen werden. JPG, PNG oder HEIC funktionieren.';
let app;
let dir;
before(async () => {
  app = await launch();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-large-'));
});
after(async () => {
  await app?.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// A PNG made with ffmpeg from a lavfi source and filters (the page's own PNG encoder would take long at this size).
function lavfi(name, source) {
  const file = path.join(dir, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', source, '-frames:v', '1', '-pix_fmt', 'rgb24', file]);
  return fs.readFileSync(file);
}
// 9000 x 6000: the top quarter green, below it the left half red and the right half blue.
const quarters = () => lavfi('quarters.png', 'color=c=red:s=9000x6000,drawbox=x=4500:y=0:w=4500:h=6000:c=blue:t=fill,' +
  'drawbox=x=0:y=0:w=9000:h=1500:c=green:t=fill');

// Exports under Original at full strength and decodes the PNG that the page saved.
async function exportPng(page) {
  await h.pick(page, 0);
  await h.setStrength(page, 100);
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 180000 }),
    page.evaluate(() => document.getElementById('go').click())]);
  const file = path.join(dir, 'out-' + dl.suggestedFilename());
  await dl.saveAs(file);
  await page.waitForFunction(() => !document.getElementById('go').disabled, null, h.POLL);
  return { name: dl.suggestedFilename(), png: PNG.sync.read(fs.readFileSync(file)) };
}
const at = (png, x, y) => {
  const i = (png.width * y + x) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
};
const near = (a, b, tol = 3) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
// The first index in [0, n) where `changed(i)` holds, or -1.
const firstWhere = (n, changed) => { for (let i = 0; i < n; i++) if (changed(i)) return i; return -1; };

// 10000 x 5000 as SVG, laid out like `quarters`: a worker cannot decode SVG, the page can.
const quartersSvg = () => Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="5000">' +
  '<rect width="5000" height="5000" fill="#ff0000"/><rect x="5000" width="5000" height="5000" fill="#0000ff"/>' +
  '<rect width="10000" height="1250" fill="#008000"/></svg>');

// Each held at 8192 on its longer side, shown with its own size, and exported upright at that size; the main
// thread's reduction (where the engine has no worker) holds the same. `col`, `row`: where the exported picture
// turns from red to blue, and from green to red, as the halves and the top quarter put it.
// fit(8192) takes a held 5461 to the next even number.
let quartersPng = null;
const BIG = [
  { file: 'quarters.png', type: 'image/png', make: () => (quartersPng = quartersPng || quarters()), size: '9000×6000', held: [8192, 5461], out: [8192, 5462],
    col: [4095, 4097], row: [1364, 1367] },
  { file: 'quarters.png', type: 'image/png', make: () => (quartersPng = quartersPng || quarters()), size: '9000×6000', held: [8192, 5461], out: [8192, 5462],
    col: [4095, 4097], row: [1364, 1367], noWorker: true },
  { file: 'quarters.svg', type: 'image/svg+xml', make: quartersSvg, size: '10000×5000', held: [8192, 4096],
    out: [8192, 4096], col: [4095, 4097], row: [1023, 1025] },
];

for (const c of BIG) {
  test(`${c.file} (${c.size}${c.noWorker ? ', no worker' : ''}) is held at ${c.held.join(' x ')}, shows its own size, ` +
    `and exports upright at ${c.out.join(' x ')}`, async () => {
    const s = await h.openStudio(app, { probe: true, init: c.noWorker ? [() => { delete window.Worker; }] : [] });
    try {
      await h.openFile(s.page, c.file, c.make(), c.type);
      await h.waitBadge(s.page, `${c.file} · ${c.size}`);
      const st = await s.page.evaluate(() => window.__probe.state());
      assert.deepEqual([st.staged, st.srcW, st.srcH], [true, ...c.held]);
      assert.equal(await s.page.evaluate(() => document.getElementById('st').textContent), '');
      const out = await exportPng(s.page);
      assert.equal(out.name, c.file.replace(/\.[^.]+$/, '') + '_Vellor-Filters_Original.png');
      assert.deepEqual([out.png.width, out.png.height], c.out);
      const [W, H] = c.out;
      const GREEN = [0, 128, 0], RED = [255, 0, 0], BLUE = [0, 0, 255];
      const top = Math.round(H * 0.1), bottom = Math.round(H * 0.7), left = Math.round(W * 0.25), right = Math.round(W * 0.75);
      assert.ok(near(at(out.png, left, top), GREEN), `top left ${at(out.png, left, top)}`);
      assert.ok(near(at(out.png, right, top), GREEN), `top right ${at(out.png, right, top)}`);
      assert.ok(near(at(out.png, left, bottom), RED), `bottom left ${at(out.png, left, bottom)}`);
      assert.ok(near(at(out.png, right, bottom), BLUE), `bottom right ${at(out.png, right, bottom)}`);
      const col = firstWhere(W, (x) => at(out.png, x, bottom)[2] > 128);
      const row = firstWhere(H, (y) => at(out.png, left, y)[0] > 128);
      assert.ok(col >= c.col[0] && col <= c.col[1], `red to blue at column ${col}`);
      assert.ok(row >= c.row[0] && row <= c.row[1], `green to red at row ${row}`);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });
}

test('the reduced copy is the mean of each pixel\'s area: single-pixel stripes become an even grey, not moiré', async () => {
  // 16000 columns alternately black and white, reduced by 0.512: sampling without a mean gives bands of black and
  // white; the mean of every output pixel's area is grey.
  const buf = lavfi('stripes.png', "nullsrc=s=16000x64,format=gray,geq=lum='255*mod(X\\,2)'");
  const s = await h.openStudio(app, { probe: true });
  try {
    await h.openFile(s.page, 'stripes.png', buf);
    await h.waitBadge(s.page, 'stripes.png · 16000×64');
    const st = await s.page.evaluate(() => window.__probe.state());
    assert.deepEqual([st.srcW, st.srcH], [8192, 33]);
    const out = await exportPng(s.page);
    assert.deepEqual([out.png.width, out.png.height], [8192, 34]);
    let lo = 255, hi = 0;
    for (let x = 8; x < 8184; x++) {
      const [r, g, b] = at(out.png, x, 17);
      assert.ok(r === g && g === b, `grey at ${x}`);
      lo = Math.min(lo, r);
      hi = Math.max(hi, r);
    }
    assert.ok(lo >= 112 && hi <= 143, `grey between ${lo} and ${hi}`);
  } finally { await s.close(); }
});

test('photos up to 8192 px are held as they are', async () => {
  const s = await h.openStudio(app, { probe: true });
  try {
    const cases = [
      { name: 'exact.png', buf: lavfi('exact.png', 'color=c=0x336699:s=8192x64'), w: 8192, h: 64 },
      { name: 'tall.png', buf: lavfi('tall.png', 'color=c=0x336699:s=40x8192'), w: 40, h: 8192 },
      { name: 'small.png', buf: h.solid(300, 200, [51, 102, 153]), w: 300, h: 200 },
    ];
    for (const c of cases) {
      await h.openFile(s.page, c.name, c.buf);
      await h.waitBadge(s.page, `${c.name} · ${c.w}×${c.h}`);
      const st = await s.page.evaluate(() => window.__probe.state());
      assert.deepEqual([st.staged, st.srcW, st.srcH], [false, c.w, c.h], c.name);
      const px = (await h.samplePreview(s.page, [[0.5, 0.5]]))[0];
      assert.ok(near(px, [51, 102, 153, 255]), `${c.name}: ${px}`); // ffmpeg's colour source is off by up to 2
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

// A PNG whose header promises 9000 x 6000 but whose pixel data is no deflate stream: the element learns its size,
// the decode fails.
function corruptPng() {
  const good = h.solid(2, 2, [0, 0, 0]);
  const ihdrAt = 8;
  const out = Buffer.from(good);
  out.writeUInt32BE(9000, ihdrAt + 8);
  out.writeUInt32BE(6000, ihdrAt + 12);
  // Correct the header's checksum, so the header itself is sound.
  out.writeUInt32BE(require('node:zlib').crc32(out.subarray(ihdrAt + 4, ihdrAt + 21)), ihdrAt + 21);
  const idat = out.indexOf('IDAT');
  out.fill(0x5a, idat + 4, idat + 12); // the deflate stream's first bytes
  return out;
}

test('a large photo that cannot be decoded gives the picture message and keeps the source before it', async () => {
  const s = await h.openStudio(app, { probe: true });
  try {
    await h.openFile(s.page, 'keep.png', h.solid(24, 12, [255, 0, 0]));
    await h.waitBadge(s.page, 'keep.png · 24×12');
    await h.openFile(s.page, 'broken.png', corruptPng());
    await s.page.waitForFunction((m) => document.getElementById('st').textContent === m, PIC, h.POLL);
    assert.equal(await s.page.evaluate(() => document.getElementById('st').className), 'st er');
    assert.equal(await s.page.evaluate(() => document.getElementById('badge').textContent), 'keep.png · 24×12');
    const st = await s.page.evaluate(() => window.__probe.state());
    assert.deepEqual([st.fileName, st.staged, st.srcW, st.srcH], ['keep', false, 24, 12]);
    assert.deepEqual((await h.samplePreview(s.page, [[0.5, 0.5]]))[0], [255, 0, 0, 255]);
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});
