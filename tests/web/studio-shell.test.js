'use strict';
// The studio document frame: head, element tree, layout rules, manifest and artwork.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, DIST } = require('./harness.js');
const h = require('./studio/helpers.js');

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.close(); });

test('head and element tree', async () => {
  const s = await h.openStudio(app, { textureLimit: 320 });
  try {
    const head = await s.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      links: [...document.head.querySelectorAll('link')].map((l) => [l.rel, l.getAttribute('href')]),
      metas: [...document.head.querySelectorAll('meta[name]')].map((m) => [m.name, m.content]),
      scripts: [...document.body.querySelectorAll(':scope > script')].map((x) => [x.getAttribute('src'), x.defer]),
    }));
    assert.deepEqual(head, {
      lang: 'de', charset: 'UTF-8', title: 'Vellor Filters – Orvantek',
      links: [['manifest', 'manifest.webmanifest'], ['apple-touch-icon', '../assets/appicons/vellor-filters-180.png'],
        ['icon', '../assets/appicons/vellor-filters-180.png']],
      metas: [['apple-mobile-web-app-title', 'Vellor Filters'], ['application-name', 'Vellor Filters'],
        ['apple-mobile-web-app-capable', 'yes'], ['theme-color', '#1C1C1E'],
        ['viewport', 'width=device-width,initial-scale=1,viewport-fit=cover'], ['robots', 'noindex, nofollow']],
      scripts: [[null, false], ['../assets/vq-zoomhud.js', true]],
    });
    const rows = [
      ['.back > a', 'href', '../index.html#apps', '← wolkenbucht'],
      ['#logo', 'class', 'vql', ''],
      ['#logo', 'target', '_blank', ''],
      ['#logo', 'rel', 'noopener', ''],
      ['#logo', 'title', 'orvantek.studio', ''],
      ['#logo', 'aria-label', 'Orvantek – zur Website', ''],
      ['#logo .flip img.face.word', 'src', '../assets/logo-word-white.png', ''],
      ['#logo .flip img.face.word', 'alt', 'Orvantek', ''],
      ['#logo .flip img.face.mark', 'alt', '', ''],
      ['.tb > b', 'class', null, 'Vellor Filters'],
      ['.tb > b > .tw', 'class', 'tw', 'Vellor'],
      ['#ver', 'class', 'chip b', 'Web · 1.0.0'],
      ['#open', 'class', 'btn', 'Video oder Foto öffnen'],
      ['#gl', 'aria-label', 'Vorschau mit Filter', ''],
      ['#vid', 'hidden', '', 'Pause0:00'],
      ['#play', 'class', 'btn s', 'Pause'],
      ['#seek', 'aria-label', 'Position im Video', ''],
      ['#time', 'id', 'time', '0:00'],
      ['#file', 'accept', 'video/*,image/*,.mov,.mp4,.m4v', ''],
      ['.lab', 'class', 'lab', 'Filter 30 Filter'],
      ['#filters', 'role', 'group', null],
      ['.op > label', 'for', 'opacity', 'Deckkraft'],
      ['#go', 'class', 'btn p', 'Foto exportieren'],
      ['.mg > #go', 'type', 'button', null],
      ['#progWrap', 'hidden', '', ''],
      ['#progWrap > i#prog', 'id', 'prog', ''],
      ['.f > img', 'src', '../assets/logo-word-white.png', ''],
      ['#fv', 'id', 'fv', 'Vellor Filters · Version 1.0.0 · Web'],
    ];
    const got = await s.page.evaluate((list) => list.map(([sel, attr]) => {
      const el = document.querySelector(sel);
      return el ? [el.getAttribute(attr), el.textContent] : ['missing', sel];
    }), rows);
    rows.forEach(([sel, attr, value, txt], i) => {
      assert.equal(got[i][0], value, `${sel} ${attr}`);
      if (txt !== null) assert.equal(got[i][1], txt, `${sel} text`);
    });
  } finally { await s.close(); }
});

test('layout: hidden stays hidden, viewer height by viewport, colour tokens', async () => {
  const cases = [
    { viewport: { width: 1200, height: 900 }, viewer: 486, chip: 'block' }, // 54vh below 520 (a flex item shows as block)
    { viewport: { width: 1200, height: 1100 }, viewer: 520, chip: 'block' },
    { viewport: { width: 560, height: 900 }, viewer: 378, chip: 'none' }, // 42vh
    { viewport: { width: 500, height: 400 }, viewer: 220, chip: 'none' }, // the minimum
  ];
  for (const c of cases) {
    const s = await h.openStudio(app, { textureLimit: 320, viewport: c.viewport });
    try {
      const got = await s.page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const root = getComputedStyle(document.documentElement);
        return {
          viewer: Math.round(document.getElementById('viewer').getBoundingClientRect().height),
          chip: cs('#ver').display, vid: cs('#vid').display, prog: cs('#progWrap').display,
          tokens: ['--bg', '--win', '--card', '--line', '--t', '--g', '--g2', '--l1', '--l2', '--err'].map((t) => root.getPropertyValue(t).trim()),
          scheme: root.colorScheme,
        };
      });
      assert.deepEqual(got, {
        viewer: c.viewer, chip: c.chip, vid: 'none', prog: 'none',
        tokens: ['#0d0d10', '#1C1C1E', '#161618', 'rgba(255,255,255,.08)', '#F5F5F7', '#8E8E93', '#A1A1A6', '#D4B5FE', '#B48AF7', '#FF8A8A'],
        scheme: 'dark',
      }, JSON.stringify(c.viewport));
    } finally { await s.close(); }
  }
});

test('manifest and artwork', async () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(DIST, 'vellor-filters', 'manifest.webmanifest'), 'utf8'));
  assert.deepEqual(Object.keys(manifest), ['name', 'short_name', 'id', 'start_url', 'scope', 'display', 'background_color',
    'theme_color', 'lang', 'description', 'icons']);
  assert.equal(manifest.description, 'Vellor Filters – Linsenfilter für Video und Foto · Orvantek');
  assert.deepEqual(manifest.icons, [
    { src: '../assets/appicons/vellor-filters-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
    { src: '../assets/appicons/vellor-filters-180.png', sizes: '180x180', type: 'image/png' },
  ]);
  const files = [
    ['assets/logo-word-white.png', 400, 81], ['assets/logo-mark-white.png', 291, 64],
    ['assets/logo-word-dark.png', 400, 81], ['assets/logo-mark-dark.png', 291, 64],
    ['assets/appicons/vellor-filters-180.png', 180, 180], ['assets/appicons/vellor-filters-512.png', 512, 512],
    ['vellor-filters/app-icon.png', 256, 256],
  ];
  for (const [file, w, hh] of files) {
    const b = fs.readFileSync(path.join(DIST, file));
    assert.equal(b.toString('latin1', 12, 16), 'IHDR', file);
    assert.deepEqual([b.readUInt32BE(16), b.readUInt32BE(20), b[24], b[25]], [w, hh, 8, 6], `${file}: size, 8-bit RGBA`);
  }
});
