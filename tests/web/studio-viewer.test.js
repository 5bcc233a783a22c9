'use strict';
// The preview inside the viewer: the whole picture, scaled down (never up) to the viewer's inner box,
// centred, its aspect ratio kept, at any window size, for wide, tall, square and small sources.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { PNG } = require('playwright-core/lib/utilsBundle');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.close(); });

const RED = [200, 40, 40];
const SOURCES = [
  { name: 'landscape.png', w: 1600, h: 1000 },
  { name: 'portrait.png', w: 500, h: 800 },
  { name: 'square.png', w: 700, h: 700 },
  { name: 'wide.png', w: 2000, h: 500 }, // drawn at 1600 x 400: held by the viewer's width
  { name: 'small.png', w: 100, h: 50 }, // smaller than the viewer: shown at its drawing size
];

// The viewer's inner box, the canvas's box and drawing size, and the object-fit that would make the
// picture differ from the element box.
const geometry = (page) => page.evaluate(() => {
  const v = document.getElementById('viewer');
  const c = document.getElementById('gl');
  const vr = v.getBoundingClientRect();
  const cr = c.getBoundingClientRect();
  return {
    inner: { x: vr.left + v.clientLeft, y: vr.top + v.clientTop, w: v.clientWidth, h: v.clientHeight },
    box: { x: cr.left, y: cr.top, w: cr.width, h: cr.height },
    draw: { w: c.width, h: c.height },
    objectFit: getComputedStyle(c).objectFit,
  };
});

// Where the red picture shows on screen: the bounding box of its pixels inside the viewer's inner box.
async function redOnScreen(page, inner) {
  const shot = PNG.sync.read(await page.screenshot());
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  for (let y = Math.floor(inner.y); y < Math.ceil(inner.y + inner.h); y++) {
    for (let x = Math.floor(inner.x); x < Math.ceil(inner.x + inner.w); x++) {
      const i = (y * shot.width + x) * 4;
      if (shot.data[i] > 150 && shot.data[i + 1] < 90 && shot.data[i + 2] < 90) {
        x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
      }
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

// The picture lies wholly inside the inner box, centred, with the source's aspect ratio, at most at
// its drawing size, and touches the box on one axis when it would not fit at that size.
function assertFits(g, src, what) {
  const { inner, box, draw } = g;
  const near = (a, b, tol, label) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${label} ${a} vs ${b} ${JSON.stringify(g)}`);
  assert.equal(g.objectFit, 'fill', `${what}: the element box is the picture`);
  assert.ok(box.x >= inner.x - 0.5 && box.y >= inner.y - 0.5, `${what}: inside, top left ${JSON.stringify(g)}`);
  assert.ok(box.x + box.w <= inner.x + inner.w + 0.5 && box.y + box.h <= inner.y + inner.h + 0.5,
    `${what}: inside, bottom right ${JSON.stringify(g)}`);
  near(box.x + box.w / 2, inner.x + inner.w / 2, 1, 'centre x');
  near(box.y + box.h / 2, inner.y + inner.h / 2, 1, 'centre y');
  near(box.w / box.h, src.w / src.h, (src.w / src.h) * 0.01, 'aspect ratio');
  assert.ok(box.w <= draw.w + 0.5 && box.h <= draw.h + 0.5, `${what}: never above the drawing size ${JSON.stringify(g)}`);
  const scale = Math.min(1, inner.w / draw.w, inner.h / draw.h);
  near(box.w, draw.w * scale, 1, 'width');
  near(box.h, draw.h * scale, 1, 'height');
  if (scale < 1) {
    assert.ok(Math.abs(box.w - inner.w) <= 1 || Math.abs(box.h - inner.h) <= 1, `${what}: touches the box ${JSON.stringify(g)}`);
  }
}

test('the sample picture fits the viewer whole at 1280 x 720 and 1920 x 1080, and after resizes', async () => {
  const s = await h.openStudio(app, { viewport: { width: 1280, height: 720 } });
  try {
    const sample = { w: 1600, h: 1000 };
    // 1280 x 720: held by the viewer's height (the lower part used to be cut off); 1920 x 1080 likewise;
    // a tall narrow window: held by its width.
    for (const size of [{ width: 1280, height: 720 }, { width: 1920, height: 1080 }, { width: 700, height: 1000 },
      { width: 1280, height: 720 }]) {
      await s.page.setViewportSize(size);
      await h.frames(s.page);
      const g = await geometry(s.page);
      assert.deepEqual(g.draw, sample);
      assertFits(g, sample, `sample at ${size.width} x ${size.height}`);
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

// Every shape at 1280 x 720, the portrait one also at 1920 x 1080; each at its window size and after a
// resize to a smaller window.
const RUNS = [
  { size: { width: 1280, height: 720 }, sources: SOURCES },
  { size: { width: 1920, height: 1080 }, sources: SOURCES.filter((src) => src.name === 'portrait.png') },
];

test('opened pictures show whole and centred on screen, for every shape, before and after a resize', async () => {
  for (const { size, sources } of RUNS) {
    const s = await h.openStudio(app, { viewport: size });
    try {
      for (const src of sources) {
        await s.page.setViewportSize(size);
        await h.openFile(s.page, src.name, h.solid(src.w, src.h, RED));
        await h.waitBadge(s.page, `${src.name} · ${src.w}×${src.h}`);
        for (const now of [size, { width: 1000, height: 640 }]) {
          await s.page.setViewportSize(now);
          await h.frames(s.page);
          const g = await geometry(s.page);
          const what = `${src.name} at ${now.width} x ${now.height}`;
          assertFits(g, src, what);
          // What the user sees: the red pixels cover the element box (to a pixel of edge smoothing),
          // and nothing of the picture lies outside it.
          const seen = await redOnScreen(s.page, g.inner);
          assert.ok(seen, `${what}: picture on screen`);
          for (const k of ['x', 'y', 'w', 'h']) {
            assert.ok(Math.abs(seen[k] - g.box[k]) <= 1.5, `${what}: on screen ${JSON.stringify(seen)} vs ${JSON.stringify(g.box)}`);
          }
        }
      }
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  }
});
