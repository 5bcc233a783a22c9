'use strict';
// The filter grid, the strength slider and the remembered settings.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

const NAMES = ['Original', 'Ripple', 'Dream', 'Starburst', 'Blue Flare', 'Rainbow Flare', 'Nostalgia', 'Lucid Dream',
  'Linear Prism', 'Macro', 'Moody', 'Variable ND', 'Center Split', 'Halo', 'Kaleidoscope', 'Split Diopter', 'Radiant',
  'Ghost', 'Cine Soft', 'Polfilter', 'Rose', 'Pinhole', 'Split Halo', 'Crystal', 'Split Kaleidoscope', 'Solar Flare',
  'Phantom', 'Split Phantom', 'Spectre', 'Orb Prism', 'Triangle Prism'];

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.close(); });

// What the page shows of the two settings, and what it has stored.
const shown = (page) => page.evaluate(() => ({
  pressed: [...document.querySelectorAll('#filters .fl')].flatMap((b, i) => (b.getAttribute('aria-pressed') === 'true' ? [i] : [])),
  cur: document.getElementById('cur').textContent,
  slider: document.getElementById('opacity').value,
  out: document.getElementById('opOut').textContent,
  stored: localStorage.getItem('vellor-filters'),
}));

test('31 buttons with thumbnails, the count, and choosing a filter', async () => {
  const s = await h.openStudio(app, { textureLimit: 320 });
  const { page } = s;
  try {
    const grid = await page.evaluate(() => [...document.querySelectorAll('#filters > *')].map((b) => ({
      tag: b.tagName, type: b.type, cls: b.className, kids: [...b.children].map((k) => k.tagName),
      size: [b.firstChild.width, b.firstChild.height], name: b.lastChild.textContent,
    })));
    assert.deepEqual(grid.map((b) => b.name), NAMES);
    for (const b of grid) assert.deepEqual(b, { tag: 'BUTTON', type: 'button', cls: 'fl', kids: ['CANVAS', 'SPAN'], size: [224, 140], name: b.name });
    assert.equal(await page.textContent('#cnt'), '30 Filter');
    assert.deepEqual(await shown(page), { pressed: [0], cur: 'Original', slider: '100', out: '100 %', stored: '{"mode":0,"op":100}' });

    // The thumbnails show the sample through every filter: no two neighbours alike, Variable ND a quarter of Original.
    const thumbs = await page.evaluate(() => [...document.querySelectorAll('#filters canvas')].map((c) => {
      const d = c.getContext('2d').getImageData(0, 0, 224, 140).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
      return sum / (224 * 140 * 3);
    }));
    const ratio = thumbs[11] / thumbs[0];
    assert.ok(ratio > 0.23 && ratio < 0.27, `Variable ND / Original = ${ratio}`);
    for (let i = 1; i < 31; i++) assert.notEqual(thumbs[i], thumbs[0], `thumbnail ${i} equals Original`);

    const before = await h.readThumb(page, 5);
    await h.pick(page, 5);
    assert.deepEqual(await shown(page), { pressed: [5], cur: 'Rainbow Flare', slider: '100', out: '100 %', stored: '{"mode":5,"op":100}' });
    assert.deepEqual(await h.readThumb(page, 5), before, 'choosing a filter does not redraw the thumbnails');
    await h.setStrength(page, 29);
    assert.deepEqual(await shown(page), { pressed: [5], cur: 'Rainbow Flare', slider: '29', out: '29 %', stored: '{"mode":5,"op":29}' });
    // The chosen filter again: stored again, nothing else changes.
    await page.evaluate(() => localStorage.removeItem('vellor-filters'));
    await h.pick(page, 5);
    assert.deepEqual(await shown(page), { pressed: [5], cur: 'Rainbow Flare', slider: '29', out: '29 %', stored: '{"mode":5,"op":29}' });
    await h.setStrength(page, 0);
    await h.pick(page, 30);
    assert.deepEqual(await shown(page), { pressed: [30], cur: 'Triangle Prism', slider: '0', out: '0 %', stored: '{"mode":30,"op":0}' });
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});

test('stored settings are taken value by value, and only changes are written', async () => {
  const cases = [
    { stored: null, mode: 3, op: 100 },
    { stored: '{"mode":0,"op":0}', mode: 0, op: 0 },
    { stored: '{"mode":31,"op":50}', mode: 3, op: 50 },
    { stored: '{"mode":30,"op":101}', mode: 30, op: 100 },
    { stored: '{"mode":-1,"op":100}', mode: 3, op: 100 },
    { stored: 'not json', mode: 3, op: 100 },
    { stored: 'null', mode: 3, op: 100 },
    { stored: '{"op":7}', mode: 3, op: 7 },
    { stored: '{"mode":2.5,"op":"40"}', mode: 3, op: 100 }, // neither a whole index nor a number
  ];
  for (const c of cases) {
    const s = await h.openStudio(app, { settings: c.stored, textureLimit: 320 });
    try {
      assert.deepEqual(await shown(s.page), {
        pressed: [c.mode], cur: NAMES[c.mode], slider: String(c.op), out: `${c.op} %`, stored: c.stored,
      }, `stored ${c.stored}`);
      assert.equal(await s.page.textContent('#st'), '');
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  }
});

// The Original thumbnail of a picture made of coloured areas: which colour shows where.
test('thumbnails cover their 224 × 140 frame, centred', async () => {
  const s = await h.openStudio(app);
  const R = [255, 0, 0];
  const G = [0, 255, 0];
  const B = [0, 0, 255];
  const Wh = [255, 255, 255];
  const cases = [
    { // rendered 320 × 200, scaled by .7: fills the frame exactly
      name: 'land.png', w: 1600, h: 1000,
      px: (x, y) => (y < 500 ? (x < 800 ? R : G) : (x < 800 ? B : Wh)),
      want: [[0, 0, R], [223, 0, G], [0, 139, B], [223, 139, Wh], [110, 68, R], [113, 71, Wh]],
    },
    { // rendered 200 × 320, drawn 224 × 358.4 from y = -109.2: the red top ends 7.28 rows down, the blue foot is cut off
      name: 'tall.png', w: 1000, h: 1600,
      px: (x, y) => (y < 520 ? R : y >= 1130 ? B : G),
      want: [[0, 0, R], [223, 6, R], [0, 8, G], [223, 139, G], [112, 70, G]],
    },
    { // rendered 100 × 50, drawn 280 × 140 from x = -28: the red left ends 5.6 columns in, the blue right is cut off
      name: 'small.png', w: 100, h: 50,
      px: (x) => (x < 12 ? R : x >= 91 ? B : G),
      want: [[0, 70, R], [3, 0, R], [7, 139, G], [223, 70, G], [223, 0, G]],
    },
    { // one pixel wide: its thumbnail side would round to 0
      name: 'thin.png', w: 1, h: 1000, px: () => [200, 100, 50],
      want: [[0, 0, [200, 100, 50]], [112, 70, [200, 100, 50]], [223, 139, [200, 100, 50]]],
    },
  ];
  try {
    for (const c of cases) {
      await h.openFile(s.page, c.name, h.png(c.w, c.h, c.px));
      await h.waitBadge(s.page, `${c.name} · ${c.w}×${c.h}`);
      const t = await h.readThumb(s.page, 0);
      for (const [x, y, rgb] of c.want) {
        const got = t.slice((y * 224 + x) * 4, (y * 224 + x) * 4 + 3);
        assert.ok(got.every((v, i) => Math.abs(v - rgb[i]) <= 2), `${c.name} at ${x},${y}: ${got} instead of ${rgb}`);
      }
      assert.equal(await s.page.textContent('#st'), '');
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});
