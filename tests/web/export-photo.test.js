'use strict';
// Photo export: file names, PNG sizes and pixels, the object URL's life, and the self-test hook.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, STUDIO } = require('./harness.js');
const { fixtures, openStudio, frame, openFile, pick, statusOf, pngSize, openMadePhoto, bandCheck, studioShaders } =
  require('./export-kit.js');

let h;
let fx;
// Source names too long for an export name: 123 "Ü" (246 bytes), 62 emoji (248 bytes, each a surrogate
// pair in the page) and 250 ASCII letters.
const LONG_U = 'Ü'.repeat(123) + '.jpg';
const LONG_E = '😀'.repeat(62) + '.jpg';
const LONG_A = 'a'.repeat(250) + '.jpg';
before(async () => {
  fx = fixtures([]);
  for (const name of [LONG_U, LONG_E, LONG_A]) fs.copyFileSync(path.join(fx, 'holiday.jpg'), path.join(fx, name));
  h = await launch();
});
after(async () => {
  await h.close();
  fs.rmSync(fx, { recursive: true, force: true });
});

// Clicks the export button and keeps the file that the page hands to the download handling.
let exported = 0;
async function exportPng(page, timeout = 60000) {
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout }),
    page.evaluate(() => document.getElementById('go').click())]);
  const file = path.join(fx, `out-${++exported}.png`);  // the suggested name may be as long as a name can be
  await dl.saveAs(file);
  await page.waitForFunction(() => !document.getElementById('go').disabled);
  return { name: dl.suggestedFilename(), file };
}

// Pixels of the preview canvas as it stands, and of a PNG file decoded by the same browser.
async function previewPixels(page) {
  await frame(page);
  return page.evaluate(() => {
    const g = document.getElementById('gl');
    const c = document.createElement('canvas');
    c.width = g.width; c.height = g.height;
    const x = c.getContext('2d');
    x.drawImage(g, 0, 0);
    window.__preview = x.getImageData(0, 0, c.width, c.height);
    return [c.width, c.height];
  });
}

// Compares the file's pixels with window.__preview (or with `ref`, a picture URL in the page), leaving
// out a border of `edge` pixels; returns the largest channel difference and the share of pixels off by more than 2.
function compare(page, file, { ref = null, edge = 0 } = {}) {
  const b64 = fs.readFileSync(file).toString('base64');
  return page.evaluate(async ([data, refUrl, e]) => {
    const pixels = async (blobOrImg) => {
      const bm = await createImageBitmap(blobOrImg);
      const c = document.createElement('canvas');
      c.width = bm.width; c.height = bm.height;
      const x = c.getContext('2d');
      x.drawImage(bm, 0, 0);
      return x.getImageData(0, 0, c.width, c.height);
    };
    const bytes = Uint8Array.from(atob(data), (ch) => ch.charCodeAt(0));
    const got = await pixels(new Blob([bytes], { type: 'image/png' }));
    let want = window.__preview;
    if (refUrl) want = await pixels(await (await fetch(refUrl)).blob());
    if (got.width !== want.width || got.height !== want.height) return { size: false };
    let max = 0, off = 0;
    for (let y = e; y < got.height - e; y++) {
      for (let x = e; x < got.width - e; x++) {
        const i = (y * got.width + x) * 4;
        let d = 0;
        for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(got.data[i + k] - want.data[i + k]));
        if (got.data[i + 3] !== 255) d = 999;
        max = Math.max(max, d);
        if (d > 2) off++;
      }
    }
    return { size: true, max, off: off / ((got.width - 2 * e) * (got.height - 2 * e)) };
  }, [b64, ref, edge]);
}

test('PNG export: names, sizes and pixels equal to the preview of the same filter and strength', async () => {
  // A name too long is cut in the source's part, on a letter, to 238 bytes at most: the desktop host's
  // 255 less ".download" and a number up to " (99999)". The filter's part stays whole.
  const rows = [
    { file: null, filter: 'Blue Flare', op: 100, name: 'Beispielbild_Vellor-Filters_Blue-Flare.png', size: [1600, 1000] },
    { file: 'holiday.jpg', filter: 'Split Kaleidoscope', op: 100, name: 'holiday_Vellor-Filters_Split-Kaleidoscope.png', size: [800, 600] },
    { file: 'holiday.jpg', filter: 'Variable ND', op: 40, name: 'holiday_Vellor-Filters_Variable-ND.png', size: [800, 600] },
    { file: LONG_U, filter: 'Starburst', op: 100, name: 'Ü'.repeat(104) + '_Vellor-Filters_Starburst.png', size: [800, 600] },
    // 3 bytes left over: as much as half an emoji would take once it became U+FFFD
    { file: LONG_E, filter: 'Variable ND', op: 100, name: '😀'.repeat(51) + '_Vellor-Filters_Variable-ND.png', size: [800, 600] },
    { file: LONG_A, filter: 'Split Kaleidoscope', op: 100, name: 'a'.repeat(200) + '_Vellor-Filters_Split-Kaleidoscope.png', size: [800, 600] },
  ];
  const { ctx, page, errors } = await openStudio(h);
  for (const r of rows) {
    if (r.file) await openFile(page, path.join(fx, r.file));
    await pick(page, r.filter, r.op);
    const previewSize = await previewPixels(page);
    assert.deepEqual(previewSize, r.size, 'preview size');
    const out = await exportPng(page);
    assert.equal(out.name, r.name);
    assert.ok(Buffer.byteLength(out.name) <= 238, `${Buffer.byteLength(out.name)} bytes`);
    assert.deepEqual(pngSize(out.file), r.size, r.name);
    assert.deepEqual(await statusOf(page), { cls: 'st ok', text: 'Gespeichert: ' + r.name });
    const cmp = await compare(page, out.file);
    assert.ok(cmp.size, 'same size as the preview');
    assert.ok(cmp.max <= 1, `${r.name}: largest difference to the preview ${cmp.max}`);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('an export that fits the drawing buffer is the PNG of the renderer\'s canvas itself, byte for byte', async () => {
  const { ctx, page } = await openStudio(h);
  await pick(page, 'Blue Flare', 70);
  const out = await exportPng(page);
  assert.deepEqual(pngSize(out.file), [1600, 1000]);
  // the held clock runs no preview frame, so the canvas still holds the export's draw
  const canvasPng = await page.evaluate(async () => {
    const b = await new Promise((r) => document.getElementById('gl').toBlob(r, 'image/png'));
    return [...new Uint8Array(await b.arrayBuffer())];
  });
  assert.ok(Buffer.from(canvasPng).equals(fs.readFileSync(out.file)), 'the same bytes as the canvas\'s own PNG');
  await ctx.close();
});

// Under Dream, which blurs across rows. 8000 x 6000: two bands of 3000 rows; 8192 x 8150: three bands of 2717 rows,
// the last overlapping its neighbour by one.
for (const [w, ht] of [[8000, 6000], [8192, 8150]]) {
  test(`a ${w} x ${ht} photo beyond the drawing buffer's limit exports at its full size, in bands without a seam`, async () => {
    const { ctx, page, errors } = await openStudio(h);
    const maxt = await page.evaluate(() => document.createElement('canvas').getContext('webgl').getParameter(3379));
    await pick(page, 'Dream', 100);
    await page.evaluate(openMadePhoto, { w, h: ht, name: 'big.png' });
    await page.waitForFunction((t) => document.getElementById('badge').textContent === t, `big.png · ${w}×${ht}`,
      { timeout: 120000 });
    const out = await exportPng(page, 600000);
    const name = 'big_Vellor-Filters_Dream.png';
    assert.equal(out.name, name);
    // Chromium's texture limit is 8192, so the photo is not staged
    assert.ok(maxt >= Math.max(w, ht), `MAX_TEXTURE_SIZE ${maxt}`);
    assert.deepEqual(pngSize(out.file), [w, ht]);
    assert.deepEqual(await statusOf(page), { cls: 'st ok', text: 'Gespeichert: ' + name });
    // the top and bottom rows, some inside a band, and 16 rows across each seam, against a single whole draw
    const r = await page.evaluate(bandCheck, { ...studioShaders(), K: 2, o: 1,
      strips: [[0, 16], [ht - 16, 16], [1500, 16]] });
    assert.deepEqual(r.size, [w, ht]);
    assert.ok(r.bands >= 2, `${r.bands} band(s): the engine's drawing buffer holds the whole picture`);
    for (const x of r.strips) {
      assert.ok(x.opaque && x.spread > 50, `rows ${x.top}..: opaque ${x.opaque}, spread ${x.spread}`);
      assert.ok(x.max <= 1, `rows ${x.top} to ${x.top + x.n - 1}: largest difference ${x.max}`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

test('strength 0 exports the source itself, under any filter', async () => {
  const { ctx, page } = await openStudio(h);
  await openFile(page, path.join(fx, 'holiday.jpg'));
  // the photo as the page would show it, from the same bytes
  await page.evaluate((b64) => {
    window.__ref = URL.createObjectURL(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/jpeg' }));
  }, fs.readFileSync(path.join(fx, 'holiday.jpg')).toString('base64'));
  const ref = await page.evaluate(() => window.__ref);
  for (const f of ['Kaleidoscope', 'Ghost']) {
    await pick(page, f, 0);
    const out = await exportPng(page);
    assert.equal(out.name, `holiday_Vellor-Filters_${f}.png`);
    // the outermost row and column sample 0.1 % inside the edge, so they are left out
    const cmp = await compare(page, out.file, { ref, edge: 1 });
    assert.ok(cmp.size);
    assert.ok(cmp.max <= 2, `${f} at 0 %: largest difference to the photo ${cmp.max}`);
  }
  await ctx.close();
});

test('a picture larger than the texture limit exports at 8192 px on its longer side', async () => {
  const { ctx, page } = await openStudio(h);
  const maxt = await page.evaluate(() => document.createElement('canvas').getContext('webgl').getParameter(3379));
  await openFile(page, path.join(fx, 'wide.png'));
  await pick(page, 'Original', 100);
  const out = await exportPng(page);
  assert.equal(out.name, 'wide_Vellor-Filters_Original.png');
  const side = Math.min(8192, maxt);
  assert.deepEqual(pngSize(out.file), [side, 2 * Math.round(2000 * side / 10000 / 2)]);
  // a plain orange picture stays plain orange
  const px = await page.evaluate(async (b64) => {
    const bm = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))]));
    const c = document.createElement('canvas');
    c.width = 64; c.height = 16;
    c.getContext('2d').drawImage(bm, 0, 0, 64, 16);
    return [...c.getContext('2d').getImageData(32, 8, 1, 1).data];
  }, fs.readFileSync(out.file).toString('base64'));
  assert.ok(Math.abs(px[0] - 255) <= 2 && Math.abs(px[1] - 165) <= 3 && px[2] <= 3, `pixel ${px}`);
  await ctx.close();
});

test('the saved file\'s object URL lives 60 s and is then revoked', async () => {
  const { ctx, page } = await openStudio(h);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => document.getElementById('go').click())]);
  assert.equal(dl.suggestedFilename(), 'Beispielbild_Vellor-Filters_Starburst.png');
  const blob = await page.evaluate(() => window.__blobs.find((b) => b.type === 'image/png'));
  assert.ok(blob && blob.size > 1000);
  const revoked = () => page.evaluate((u) => window.__revoked.includes(u), blob.url);
  // jumps, so that the preview does not draw an hour of frames on the way
  await page.clock.fastForward(59999);
  assert.equal(await revoked(), false);
  await page.clock.fastForward(1);
  assert.equal(await revoked(), true);
  // the link itself is gone again
  assert.equal(await page.evaluate(() => document.querySelectorAll('a[download]').length), 0);
  await ctx.close();
});

// The desktop host tells the page how each download ended, as a 'vellor-download' event on its window; the
// page cannot tell who sent one, so the test sends them itself, long after the saves.
test('a report of a save, however late, names that save\'s own file; a report of no save changes nothing', async () => {
  const { ctx, page } = await openStudio(h);
  await pick(page, 'Starburst', 100);
  const NAME = 'Beispielbild_Vellor-Filters_Starburst.png';
  const numbered = (n) => NAME.replace('.png', ` (${n}).png`);
  const FULL = 'Auf dem Laufwerk ist nicht genug Platz.';
  const saved = { cls: 'st ok', text: 'Gespeichert: ' + NAME };
  const urls = [];
  // Exports of one name, back to back, each URL noted as its save makes it.
  const exportMore = async (n) => {
    for (let i = 0; i < n; i++) {
      const out = await exportPng(page);
      assert.equal(out.name, NAME);
    }
    urls.push(...(await page.evaluate(() => window.__blobs.filter((b) => b.type === 'image/png').map((b) => b.url)))
      .slice(urls.length));
    // past the 60 s of the object URLs: the reports below come later than that
    await page.clock.fastForward(61000);
  };
  const report = (to, file, error) => page.evaluate((d) => window.dispatchEvent(new CustomEvent('vellor-download', { detail: d })),
    JSON.stringify({ url: to === null ? 'blob:http://app.localhost/never-saved' : urls[to], file, error }));
  const steps = [
    // A and B: the host saved A whole and B, numbered beside it, failed for want of room.
    [2, null, 'x.png', FULL, saved],
    [0, 0, NAME, '', saved],
    [0, 1, numbered(1), FULL, { cls: 'st er', text: `Nicht gespeichert: ${numbered(1)} – ${FULL}` }],
    // told once, then forgotten
    [0, 1, numbered(1), 'Der Download wurde abgebrochen.', null],
    [0, 0, NAME, FULL, null],
    // C, saved under another name: the status shows it
    [1, 2, numbered(2), '', { cls: 'st ok', text: 'Gespeichert: ' + numbered(2) }],
    // D and E: D's name on disk does not replace the message, which is E's
    [2, 3, numbered(3), '', saved],
    [0, 4, numbered(4), '', { cls: 'st ok', text: 'Gespeichert: ' + numbered(4) }],
  ];
  for (const [exports, to, file, error, after] of steps) {
    if (exports) await exportMore(exports);
    const before = await statusOf(page);
    if (exports) assert.deepEqual(before, saved);
    await report(to, file, error);
    assert.deepEqual(await statusOf(page), after || before, `report of save ${to}: ${file} ${error}`);
  }
  assert.equal(urls.length, 5);
  assert.ok(await page.evaluate((u) => u.every((x) => window.__revoked.includes(x)), urls), 'every URL revoked after 60 s');
  await ctx.close();
});

test('self-test hook: reports 31 filters, WebGL and the previous mode, and saves a PNG with filter 3 at 80 %', async () => {
  const { ctx, page } = await openStudio(h);
  await pick(page, 'Halo', 55);
  const stored = await page.evaluate(() => localStorage.getItem('vellor-filters'));
  const [dl, res] = await Promise.all([page.waitForEvent('download'), page.evaluate(() => window.vellorFiltersTest())]);
  assert.deepEqual(res, { filters: 31, gl: true, mode: 13, saved: true });
  assert.deepEqual(Object.keys(res), ['filters', 'gl', 'mode', 'saved']);
  assert.equal(dl.suggestedFilename(), 'Beispielbild_Vellor-Filters_Starburst.png');
  const file = path.join(fx, 'hook.png');
  await dl.saveAs(file);
  assert.deepEqual(pngSize(file), [1600, 1000]);
  // nothing the user sees or stores moved with it
  const ui = await page.evaluate(() => ({
    pressed: document.querySelector('#filters .fl[aria-pressed="true"]').textContent,
    cur: document.getElementById('cur').textContent,
    slider: document.getElementById('opacity').value,
    out: document.getElementById('opOut').textContent,
    stored: localStorage.getItem('vellor-filters'),
  }));
  assert.deepEqual(ui, { pressed: 'Halo', cur: 'Halo', slider: '55', out: '55 %', stored });
  // the preview now draws what the hook exported: Starburst at 80 %
  await previewPixels(page);
  const cmp = await compare(page, file);
  assert.ok(cmp.size && cmp.max <= 1, `largest difference to the preview ${cmp.max}`);
  await ctx.close();
});

test('self-test hook without WebGL answers only that WebGL is missing', async () => {
  const env = await launch({ args: ['--disable-3d-apis'] });
  try {
    const page = await env.browser.newPage();
    await page.goto(STUDIO);
    assert.deepEqual(await page.evaluate(() => window.vellorFiltersTest()), { gl: false });
  } finally {
    await env.close();
  }
});
