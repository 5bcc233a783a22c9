'use strict';
// Drawing sizes: the preview's size for stills and videos, the export sizes, and the texture limit.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.close(); });

test('drawing sizes follow fit for stills and videos', async () => {
  const s = await h.openStudio(app, { probe: true });
  const fit = (n) => s.page.evaluate((k) => window.__probe.fit(k), n);
  const size = () => h.previewSize(s.page);
  // The sample is the source right after start.
  assert.deepEqual(await size(), [1600, 1000]);
  for (const n of [1600, 3840, 8192]) assert.deepEqual(await fit(n), [1600, 1000], `sample fit(${n})`);

  const cases = [
    { name: 'photo.png', buf: h.solid(4000, 3000, [40, 80, 120]), w: 4000, h: 3000, preview: [1600, 1200], fits: { 8192: [4000, 3000] } },
    { name: 'odd.png', buf: h.solid(1599, 999, [40, 80, 120]), w: 1599, h: 999, preview: [1600, 1000], fits: {} },
    { name: 'dot.png', buf: h.solid(1, 1, [40, 80, 120]), w: 1, h: 1, preview: [2, 2], fits: { 8192: [2, 2] } },
    { name: 'empty.svg', buf: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"/>'), type: 'image/svg+xml', w: 0, h: 0, preview: [2, 2], fits: {} },
    { name: 'wide.mp4', buf: h.video('wide.mp4', { w: 4096, h: 2160, seconds: 0.3 }), type: 'video/mp4', w: 4096, h: 2160, preview: [1600, 844], fits: { 3840: [3840, 2026] } },
  ];
  for (const c of cases) {
    await h.openFile(s.page, c.name, c.buf, c.type || 'image/png');
    await h.waitBadge(s.page, `${c.name} · ${c.w}×${c.h}`);
    assert.deepEqual(await size(), c.preview, c.name);
    for (const [n, want] of Object.entries(c.fits)) assert.deepEqual(await fit(Number(n)), want, `${c.name} fit(${n})`);
  }
  assert.deepEqual(s.errors, []);
  await s.close(); // a 4K video left playing would slow the next pages down
});

test('photos above the texture limit are staged at the limit; the badge keeps their own size', async () => {
  const t = await h.openStudio(app, { probe: true, textureLimit: 256 });
  try {
    assert.equal(await t.page.evaluate(() => window.__probe.MAXT), 256);
    // The sample itself is held at the limit too.
    assert.deepEqual(await h.previewSize(t.page), [256, 160]);
    const cases = [
      // picture, staged size (null: not staged), preview and fit(8192)
      { w: 500, h: 375, staged: [256, 192], fit: [256, 192] },
      { w: 600, h: 400, staged: [256, 171], fit: [256, 172] }, // 170.67 rounds to 171, then up to even
      { w: 375, h: 500, staged: [192, 256], fit: [192, 256] },
      { w: 256, h: 150, staged: null, fit: [256, 150] }, // exactly at the limit
    ];
    for (const c of cases) {
      // Left half red, right half blue: the staged copy must still hold the whole picture.
      const buf = h.png(c.w, c.h, (x) => (x < c.w / 2 ? [255, 0, 0] : [0, 0, 255]));
      const name = `big-${c.w}x${c.h}.png`;
      await h.openFile(t.page, name, buf);
      await h.waitBadge(t.page, `${name} · ${c.w}×${c.h}`);
      const st = await t.page.evaluate(() => window.__probe.state());
      assert.equal(st.staged, !!c.staged, name);
      assert.deepEqual([st.srcW, st.srcH], c.staged || [c.w, c.h], name);
      assert.deepEqual(await h.previewSize(t.page), c.fit, name);
      assert.deepEqual(await t.page.evaluate(() => window.__probe.fit(8192)), c.fit, name);
      assert.deepEqual(await h.samplePreview(t.page, [[0.02, 0.5], [0.98, 0.5]]), [[255, 0, 0, 255], [0, 0, 255, 255]], name);
    }
    assert.deepEqual(t.errors, []);
  } finally { await t.close(); }
});

function zeroLimit() {
  const get = WebGLRenderingContext.prototype.getParameter;
  WebGLRenderingContext.prototype.getParameter = function (p) {
    return p === this.MAX_TEXTURE_SIZE ? 0 : get.call(this, p);
  };
}

test('a texture limit reported as 0 counts as 4096', async () => {
  const t = await h.openStudio(app, { probe: true, init: [zeroLimit] });
  try {
    assert.equal(await t.page.evaluate(() => window.__probe.MAXT), 4096);
    assert.deepEqual(await t.page.evaluate(() => [window.__probe.fit(8192), window.__probe.fit(1600)]), [[1600, 1000], [1600, 1000]]);
  } finally { await t.close(); }
});
