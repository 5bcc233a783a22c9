'use strict';
// The filter catalogue through the renderer: known pictures in, pixels read back from the preview canvas.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

const W = 160;
const H = 100; // aspect 1.6: every formula's asp term is exercised
const smooth = (e0, e1, x) => {
  const w = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return w * w * (3 - 2 * w);
};
// Texture coordinate of a preview pixel given with rows from the top.
const uv = (x, y, w = W, hh = H) => [(x + 0.5) / w, 1 - (y + 0.5) / hh];
const radius = ([ux, uy], asp = W / H) => Math.hypot((ux - 0.5) * asp, uy - 0.5);
const ring = (r) => Math.exp(-(((r - 0.36) / 0.05) ** 2));

let app;
let s;
before(async () => {
  app = await launch();
  s = await h.openStudio(app, { probe: true });
});
after(async () => { await s?.close(); await app?.close(); });

async function show(name, buffer, w, hh) {
  await h.openFile(s.page, name, buffer);
  await h.waitBadge(s.page, `${name} · ${w}×${hh}`);
}
async function through(i, strength = 100) {
  await h.pick(s.page, i);
  await h.setStrength(s.page, strength);
  return h.readPreview(s.page);
}
// Compares every pixel of img with want(u, x, y) → [r, g, b] in 0..1, within tol of 255.
function expectEach(img, want, tol, label) {
  let worst = 0;
  let where = null;
  for (let y = 0; y < img.h; y++) {
    for (let x = 0; x < img.w; x++) {
      const e = want(uv(x, y, img.w, img.h), x, y);
      if (!e) continue;
      const got = h.at(img, x, y);
      for (let c = 0; c < 3; c++) {
        const d = Math.abs(got[c] - e[c] * 255);
        if (d > worst) { worst = d; where = { x, y, got: got.slice(0, 3), want: e.map((v) => +(v * 255).toFixed(1)) }; }
      }
    }
  }
  assert.ok(worst <= tol, `${label}: off by ${worst.toFixed(1)} at ${JSON.stringify(where)}`);
}

test('pictures are drawn upright, and what a filter places low appears low', async () => {
  // Bottom ten rows red, the rest blue, and a transparent square that must come out opaque.
  const buf = h.png(W, H, (x, y) => (y >= 90 ? [255, 0, 0] : x < 20 && y < 20 ? [0, 255, 0, 0] : [0, 0, 255]));
  await show('bottom.png', buf, W, H);
  const img = await through(0);
  for (const [x, y, want] of [[80, 95, [255, 0, 0, 255]], [80, 99, [255, 0, 0, 255]], [80, 85, [0, 0, 255, 255]], [80, 2, [0, 0, 255, 255]]]) {
    assert.deepEqual(h.at(img, x, y), want, `pixel ${x},${y}`);
  }
  // Transparent source pixels lose their alpha on upload: the colour stays, drawn opaque.
  assert.equal(h.at(img, 10, 10)[3], 255);

  // Solar Flare's sun sits at (.82, .22) measured up from the bottom: seen in the lower right.
  await show('black.png', h.solid(W, H, [0, 0, 0]), W, H);
  const sun = await through(25);
  let best = { v: -1 };
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
    const v = h.at(sun, x, y)[0] + h.at(sun, x, y)[1];
    if (v > best.v) best = { v, x, y };
  }
  assert.ok(Math.abs(best.x - 0.82 * W) <= 2 && Math.abs(best.y - 0.78 * H) <= 2, JSON.stringify(best));
});

test('strength 0 shows the source under every filter; strength blends before the clamp', async () => {
  await show('noise.png', h.noise(80, 50), 80, 50);
  const original = await through(0, 0);
  for (let i = 0; i < 31; i++) {
    const img = await through(i, 0);
    const diff = Math.max(...img.data.map((v, k) => Math.abs(v - original.data[k])));
    assert.ok(diff <= 1, `filter ${i} at strength 0 differs by ${diff}`);
  }
  // Rainbow Flare on a uniform (1, 1, .2): the blue channel's filter value is about 1.899 (computed below).
  const spec = (x) => [Math.abs(x * 6 - 3) - 1, 2 - Math.abs(x * 6 - 2), 2 - Math.abs(x * 6 - 4)].map((v) => Math.min(1, Math.max(0, v)));
  let sb = 0;
  for (let i = 1; i <= 16; i++) {
    const k = i / 16;
    sb += (1 - k) ** 1.5 * spec((k * 1.3) % 1)[2] * 2 * (0.299 + 0.587);
  }
  const fb = 0.2 + sb * 0.45;
  assert.ok(fb > 1.8);
  await show('yellow.png', h.solid(W, H, [255, 255, 51]), W, H);
  for (const [strength, blue] of [[10, 0.2 + 0.1 * (fb - 0.2)], [50, 1], [100, 1]]) {
    const img = await through(5, strength);
    // Clamping first would give at most (.2 + 1) / 2 = .6 at strength 50.
    expectEach(img, () => [1, 1, blue], 1.5, `Rainbow Flare at ${strength} %`);
  }
});

test('filter values on an all-black picture', async () => {
  await show('black.png', h.solid(W, H, [0, 0, 0]), W, H);
  const asp = W / H;
  const black = () => [0, 0, 0];
  const lit = {
    6: (u) => Array(3).fill(0.021 * (1 - 0.35 * smooth(0.45, 0.95, radius(u)))), // Nostalgia
    10: (u) => [0.07, 0.07, 0.09].map((v) => v * (1 - 0.25 * radius(u))), // Moody
    13: (u) => [1, 0.85, 0.75].map((v) => v * 0.18 * 0.6 * ring(radius(u))), // Halo
    18: () => [0.02, 0.02, 0.02], // Cine Soft
    20: () => [0.048, 0, 0.024], // Rose
    22: (u) => [1, 0.85, 0.75].map((v) => v * 0.18 * smooth(0.45, 0.6, u[0]) * ring(radius(u))), // Split Halo
    25: (u) => { // Solar Flare
      const d2 = ((u[0] - 0.82) * asp) ** 2 + (u[1] - 0.22) ** 2;
      const L = Math.exp(-d2 * 6) * 0.9 + Math.exp(-d2 * 60) * 0.6;
      return [1, 0.55, 0.2].map((v) => Math.min(1, v * L));
    },
    30: (u) => Array(3).fill(0.0255 * smooth(0, 0.04, 0.55 - (u[0] + u[1] * 0.8))), // Triangle Prism
  };
  for (let i = 0; i < 31; i++) {
    const img = await through(i);
    if (i === 21) { // Pinhole: grey grain only, at most .04
      for (let k = 0; k < img.data.length; k += 4) {
        const [r, g, b] = img.data.slice(k, k + 3);
        assert.ok(r === g && g === b && r <= 11, `Pinhole grain ${r},${g},${b}`);
      }
      continue;
    }
    expectEach(img, lit[i] || black, 1.5, `filter ${i}`);
  }
  // The named points: Halo's ring peak and Solar Flare's sun.
  const peak = await through(13);
  const px = Math.round(0.5 * W + 0.36 * H) - 1; // r = .36 straight right of the centre, 1 px in from it
  assert.ok(Math.abs(h.at(peak, px, H / 2)[0] - 0.108 * 255 * ring(radius(uv(px, H / 2)))) <= 1.5);
});

test('filter values on uniform, white and grey pictures', async () => {
  const c = [100, 150, 200];
  await show('uniform.png', h.solid(W, H, c), W, H);
  const same = () => c.map((v) => v / 255);
  for (const i of [1, 9, 12, 14, 15, 24]) expectEach(await through(i), same, 1.5, `displacement ${i} on uniform`);
  // Linear Prism: the copies brighten the sides by up to (1 + .55 × 25/12) / 1.9.
  const top = (1 + 0.55 * (1 + 1 / 2 + 1 / 3 + 1 / 4)) / 1.9;
  assert.ok(Math.abs(top - 1.1293) < 1e-3);
  expectEach(await through(8), (u) => c.map((v) => (v / 255) * (1 + (top - 1) * smooth(0.15, 0.5, Math.abs(u[0] - 0.5)))), 1.5, 'Linear Prism');
  // Crystal: every pixel is the colour times one cell factor in [.92, 1.08], the same for all channels.
  const crystal = await through(23);
  const factors = new Set();
  for (let k = 0; k < crystal.data.length; k += 4) {
    const f = crystal.data.slice(k, k + 3).map((v, j) => v / c[j]);
    for (const x of f) assert.ok(x >= 0.915 && x <= 1.085, `Crystal factor ${x}`);
    assert.ok(Math.max(...f) - Math.min(...f) < 0.012, `Crystal channels disagree: ${f}`);
    factors.add(Math.round(f[2] * 200));
  }
  assert.ok(factors.size >= 5, `Crystal shows ${factors.size} cell levels`);

  const colourOnly = [
    { pic: [255, 255, 255], filter: 11, want: [0.25, 0.25, 0.25] }, // Variable ND
    { pic: [255, 255, 255], filter: 19, want: [0.98, 0.98, 1] }, // Polfilter: blue 1.0192 before the clamp
    { pic: [128, 128, 128], filter: 19, want: [128, 128, 128].map((v, j) => (((v / 255) - 0.5) * 1.1 + 0.5) * (j === 2 ? 1.04 : 1)) },
  ];
  for (const k of colourOnly) {
    const name = `c${k.pic[0]}.png`;
    await show(name, h.solid(W, H, k.pic), W, H);
    expectEach(await through(k.filter), () => k.want, 1, `filter ${k.filter} on ${k.pic}`);
  }
  assert.ok(Math.abs(colourOnly[2].want[2] - 0.52) < 0.003);
});

test('the split filters leave their stated regions unchanged', async () => {
  await show('noise2.png', h.noise(W, H, 99), W, H);
  const original = await through(0);
  const regions = [
    [15, 'Split Diopter', (u) => u[0] < 0.42],
    [12, 'Center Split', (u) => Math.abs(u[0] - 0.5) < 0.09],
    [14, 'Kaleidoscope', (u) => radius(u) < 0.12],
    [28, 'Spectre', (u) => radius(u) < 0.2],
    [29, 'Orb Prism', (u) => radius(u) < 0.36 || radius(u) > 0.56],
    [30, 'Triangle Prism', (u) => u[0] + u[1] * 0.8 >= 0.55],
    [22, 'Split Halo', (u) => u[0] < 0.45],
    [24, 'Split Kaleidoscope', (u) => u[0] < 0.45],
    [27, 'Split Phantom', (u) => u[0] < 0.65],
    [26, 'Phantom', (u) => u[0] > 0.2 && u[0] < 0.8],
  ];
  for (const [i, name, inside] of regions) {
    const img = await through(i);
    let kept = 0;
    let changed = 0;
    for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) {
      const d = Math.max(...[0, 1, 2].map((c) => Math.abs(h.at(img, x, y)[c] - h.at(original, x, y)[c])));
      if (inside(uv(x, y))) { assert.ok(d <= 1, `${name} changed ${x},${y} by ${d}`); kept++; } else if (d > 8) changed++;
    }
    assert.ok(kept > 0 && changed > 0, `${name}: ${kept} kept, ${changed} changed`);
  }
});

test('filter indices below .5 and above 30.5 draw the unfiltered picture; halves go to the lower branch', async () => {
  await show('noise3.png', h.noise(40, 25, 5), 40, 25);
  const render = (m) => s.page.evaluate((k) => window.__probe.render(k, 1, 1.5, 40, 25), m);
  const original = await render(0);
  const differs = (a, b) => a.some((v, k) => Math.abs(v - b[k]) > 1);
  for (const m of [-1, 0.4, 30.6, 31, 100]) assert.ok(!differs(await render(m), original), `M = ${m}`);
  const dream = await render(2);
  const star = await render(3);
  assert.ok(differs(dream, original) && differs(star, dream));
  assert.ok(!differs(await render(2.5), dream), 'M = 2.5 is Dream');
  assert.ok(!differs(await render(2.6), star), 'M = 2.6 is Starburst');
});

test('each filter\'s own program draws the very pixels of the program with all thirty branches', async () => {
  // Highlights and shadows everywhere, so every threshold, blur and streak has something to work on.
  await show('mixed.png', h.noise(W, H, 42), W, H);
  const rows = [];
  for (let m = 0; m <= 30; m++) rows.push({ m, o: 1, time: 1.5 });
  rows.push(
    { m: 31, o: 1, time: 1.5 }, { m: 30.6, o: 1, time: 1.5 }, { m: -1, o: 1, time: 1.5 }, // none: unfiltered
    { m: 0.5, o: 1, time: 1.5 }, { m: 2.5, o: 1, time: 1.5 }, { m: 2.6, o: 1, time: 1.5 }, { m: 30.5, o: 1, time: 1.5 },
    { m: 3, o: 0.37, time: 1.5 }, { m: 1, o: 0.8, time: 4.25 }, { m: 21, o: 1, time: 7.1 }, { m: 28, o: 0.5, time: 12 },
  );
  const wrong = [];
  for (const r of rows) {
    const [own, all] = await s.page.evaluate(({ m, o, time, w, hh }) => [
      window.__probe.render(m, o, time, w, hh), window.__probe.reference(m, o, time, w, hh)], { ...r, w: W, hh: H });
    const differ = own.filter((v, k) => v !== all[k]).length;
    if (differ) wrong.push({ ...r, differ });
  }
  assert.deepEqual(wrong, []);
});

test('only Ripple, Pinhole and Spectre change with the time, and the preview knows which', async () => {
  await show('mixed.png', h.noise(W, H, 42), W, H);
  const moving = [];
  for (let m = 0; m <= 30; m++) {
    const differs = await s.page.evaluate(({ m, w, hh }) => {
      const a = window.__probe.render(m, 1, 1.5, w, hh);
      const b = window.__probe.render(m, 1, 2.7, w, hh);
      return a.some((v, k) => v !== b[k]);
    }, { m, w: W, hh: H });
    if (differs) moving.push(m);
  }
  assert.deepEqual(moving, [1, 21, 28]);
  assert.deepEqual(await s.page.evaluate(() => window.__probe.moves), moving);
});
