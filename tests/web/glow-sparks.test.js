'use strict';
// Export-button glow on the studio page, with the page's random generator seeded and animation frames
// stepped by hand. Every live spark draws one circle per frame, so the circles drawn between two clears
// of the glow canvas are the live sparks of that frame. The long runs use a browser without WebGL: the
// glow is set up before the renderer and runs there too, and no preview frames slow the stepping down.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, STUDIO } = require('./harness.js');

let h; // no WebGL: the export button is disabled for good, the glow runs alone
let hw; // the full studio
before(async () => { [h, hw] = await Promise.all([launch({ args: ['--disable-3d-apis'] }), launch()]); });
after(async () => { await Promise.all([h.close(), hw.close()]); });

function rig(seed) {
  let s = seed >>> 0;
  Math.random = () => { // mulberry32
    s = (s + 0x6D2B79F5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  let queue = [], clock = 0, id = 0;
  window.requestAnimationFrame = (cb) => { queue.push(cb); return ++id; };
  window.__step = (n) => {
    for (let k = 0; k < n; k++) {
      const q = queue; queue = [];
      clock += 1000 / 60;
      for (const cb of q) cb(clock);
    }
  };
  // frames: circles per glow frame; arcs: the circles of the latest frame
  const log = { frames: [], cur: null, arcs: [] };
  window.__glow = log;
  const isGlow = (ctx) => ctx.canvas.parentElement && ctx.canvas.parentElement.classList.contains('mg');
  const P2 = CanvasRenderingContext2D.prototype;
  const clear = P2.clearRect, arc = P2.arc;
  P2.clearRect = function (...a) {
    if (isGlow(this)) { if (log.cur) log.frames.push(log.cur.length); log.cur = []; log.arcs = log.cur; }
    return clear.apply(this, a);
  };
  P2.arc = function (...a) {
    if (isGlow(this) && log.cur) log.cur.push({ x: a[0], y: a[1], r: a[2], a0: a[3], a1: a[4], alpha: this.globalAlpha });
    return arc.apply(this, a);
  };
}

async function open(opts = {}, seed = 7, env = h) {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 900 }, ...opts });
  const page = await ctx.newPage();
  await page.addInitScript(rig, seed);
  await page.goto(STUDIO, { waitUntil: 'domcontentloaded', timeout: 90000 });
  await page.waitForFunction(() => document.querySelector('.mg canvas'));
  return { ctx, page };
}

// Runs n frames; returns the circle count of every glow frame so far, the latest last.
const step = (page, n) => page.evaluate((k) => {
  window.__step(k);
  const g = window.__glow;
  return g.cur ? g.frames.concat([g.cur.length]) : g.frames.slice();
}, n);
// A click on the export button: the glow bursts (with WebGL the button's own export runs beside it).
const click = (page) => page.evaluate(() => document.getElementById('go').click());
const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;

test('full studio: the glow canvas sits first in the wrapper and a click bursts 40 sparks', async () => {
  const { ctx, page } = await open({}, 5, hw);
  const canvas = await page.evaluate(() => {
    const c = document.querySelector('.mg canvas');
    return { first: c.parentElement.firstElementChild === c, go: c.nextElementSibling && c.nextElementSibling.id,
      disabled: document.getElementById('go').disabled, pe: getComputedStyle(c).pointerEvents, z: getComputedStyle(c).zIndex };
  });
  assert.deepEqual(canvas, { first: true, go: 'go', disabled: false, pe: 'none', z: '-1' });
  let frames = await step(page, 10);
  const before = frames[frames.length - 1];
  assert.ok(before > 0 && before <= 26, `${before} idle sparks`);
  await click(page);
  frames = await step(page, 1);
  const n = frames[frames.length - 1];
  assert.ok(n >= before + 38 && n <= before + 40, `${before} -> ${n}`);
  await ctx.close();
});

test('enabled button: idle sparks settle at 26; a click adds 40 on top', async () => {
  const { ctx, page } = await open();
  const canvas = await page.evaluate(() => {
    const c = document.querySelector('.mg canvas');
    return { first: c.parentElement.firstElementChild === c, go: c.nextElementSibling && c.nextElementSibling.id };
  });
  assert.deepEqual(canvas, { first: true, go: 'go' });
  await page.evaluate(() => { document.getElementById('go').disabled = false; });
  let frames = await step(page, 300);
  const settled = frames.slice(150);
  assert.equal(Math.max(...frames), 26, 'never more than 26 idle sparks');
  // deaths and the 0.3 spawn chance keep it just under the cap most of the time
  assert.ok(mean(settled) > 22, `mean ${mean(settled)} after settling`);
  assert.ok(settled.filter((n) => n === 26).length >= 15, 'the cap is reached again and again');
  const shape = await page.evaluate(() => {
    const c = document.querySelector('.mg canvas'), b = c.getBoundingClientRect();
    return { arcs: window.__glow.arcs, W: b.width, H: b.height };
  });
  for (const a of shape.arcs) {
    assert.equal(a.a0, 0); assert.equal(a.a1, 7);
    assert.ok(a.r >= 0.6 && a.r <= 1.8, `idle radius ${a.r}`);
    assert.ok(a.x > 0 && a.x < shape.W, 'idle sparks stay across the button');
    if (a.r <= 1.5) assert.ok(a.y < shape.H - 44, 'small idle sparks only rise'); // larger ones are pulled down
    assert.ok(a.alpha > 0 && a.alpha <= 0.9);
  }

  await click(page);
  const before = frames[frames.length - 1];
  frames = await step(page, 1);
  const afterClick = frames[frames.length - 1];
  assert.ok(afterClick >= before + 38 && afterClick <= before + 40, `${before} -> ${afterClick}`);
  const burst = await page.evaluate(() => {
    const c = document.querySelector('.mg canvas').getBoundingClientRect();
    // a burst spark has moved once from the centre: at most 5 px plus the 1 px lift away
    return window.__glow.arcs.filter((a) => Math.hypot(a.x - c.width / 2, a.y - c.height / 2) <= 6.01).length;
  });
  assert.ok(burst >= 40, `${burst} sparks near the centre`);
  await ctx.close();
});

test('after a burst the next idle spark waits until fewer than 26 are left', async () => {
  const { ctx, page } = await open({}, 99);
  await page.evaluate(() => { document.getElementById('go').disabled = false; });
  await step(page, 200);
  let frames = await step(page, 0);
  const start = frames.length;
  await click(page);
  frames = await step(page, 120);
  const run = frames.slice(start);
  assert.ok(run[0] > 60, `burst frame drew ${run[0]}`);
  for (let i = 1; i < run.length; i++) {
    if (run[i - 1] >= 26) assert.ok(run[i] <= run[i - 1], `frame ${i}: ${run[i - 1]} -> ${run[i]} with 26 or more live`);
  }
  assert.ok(run[run.length - 1] <= 26, 'the burst has died out');
  await ctx.close();
});

test('disabled button: about one frame in twelve spawns, the count settles around 8', async () => {
  const { ctx, page } = await open({}, 3);
  await page.evaluate(() => { document.getElementById('go').disabled = true; });
  const frames = await step(page, 1600);
  const settled = frames.slice(400);
  const m = mean(settled);
  assert.ok(m > 5 && m < 11, `mean live sparks ${m}`);
  assert.ok(Math.max(...settled) < 26);
  await ctx.close();
});

test('reduced motion: the canvas exists and stays empty, a click adds nothing', async () => {
  const { ctx, page } = await open({ reducedMotion: 'reduce' });
  await page.evaluate(() => { document.getElementById('go').disabled = false; });
  await click(page);
  await step(page, 100);
  const r = await page.evaluate(() => {
    const c = document.querySelector('.mg canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i]) lit++;
    return { frames: window.__glow.frames.length, lit, w: c.width };
  });
  assert.deepEqual(r, { frames: 0, lit: 0, w: r.w });
  assert.ok(r.w > 1);
  await ctx.close();
});

test('bitmap size: the ratio is capped at 2 and read once; no size gives 1 × 1; resize keeps the sparks', async () => {
  const { ctx, page } = await open({ deviceScaleFactor: 3 });
  const dims = () => page.evaluate(() => {
    const c = document.querySelector('.mg canvas'), b = c.getBoundingClientRect();
    return { w: c.width, h: c.height, cw: b.width, ch: b.height };
  });
  let d = await dims();
  assert.equal(d.w, Math.floor(d.cw * 2));
  assert.equal(d.h, Math.floor(d.ch * 2));
  assert.equal(d.cw, (await page.locator('#go').boundingBox()).width + 60);

  await page.evaluate(() => { document.getElementById('go').disabled = false; });
  const frames = await step(page, 200);
  const live = frames[frames.length - 1];

  // a new device-pixel ratio and a resize: the first ratio stays
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1000, height: 900, deviceScaleFactor: 1, mobile: false });
  await page.waitForFunction(() => window.devicePixelRatio === 1 && innerWidth === 1000);
  await page.evaluate(() => dispatchEvent(new Event('resize')));
  d = await dims();
  assert.equal(d.w, Math.floor(d.cw * 2));
  const next = (await step(page, 1)).pop();
  assert.ok(Math.abs(next - live) <= 2, `sparks kept across the resize: ${live} -> ${next}`);

  await page.evaluate(() => { document.querySelector('.mg').style.display = 'none'; dispatchEvent(new Event('resize')); });
  d = await dims();
  assert.deepEqual([d.w, d.h], [1, 1]);
  await ctx.close();
});
