'use strict';
// Zoom pill: the level table, the gates, the hide timer, root zoom compensation and print.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, DIST, ORIGIN, STUDIO } = require('./harness.js');

const PAGE = ORIGIN + '/zoom-fixture/index.html';
const SCRIPT = fs.readFileSync(path.join(DIST, 'assets', 'vq-zoomhud.js'), 'utf8');

let h;
before(async () => { h = await launch(); });
after(async () => { await h.close(); });

// A page of our own that loads the script the way the studio does: deferred, after the body.
function fixture(rootStyle = '') {
  return '<!doctype html><html lang="de" style="' + rootStyle + '"><head><meta charset="utf-8"><title>z</title></head>' +
    '<body><p>Inhalt</p><script src="/zoom-fixture/vq-zoomhud.js" defer></script></body></html>';
}

// outerWidth / innerWidth are ours to set; `fine` decides what (pointer:fine) answers.
function fakeWindow({ fine = true, outer = 1200, inner = 1200 } = {}) {
  window.__zw = { outer, inner };
  Object.defineProperty(window, 'outerWidth', { configurable: true, get: () => window.__zw.outer });
  Object.defineProperty(window, 'innerWidth', { configurable: true, get: () => window.__zw.inner });
  const mm = window.matchMedia.bind(window);
  window.matchMedia = (q) => (q.replace(/\s/g, '') === '(pointer:fine)'
    ? { matches: fine, media: q, addEventListener() {}, removeEventListener() {} } : mm(q));
}

async function open({ fine = true, outer = 1200, inner = 1200, width = 1280, rootStyle = '', clock = false } = {}) {
  const ctx = await h.browser.newContext({ viewport: { width, height: 800 } });
  const page = await ctx.newPage();
  await page.route(ORIGIN + '/zoom-fixture/**', (route) => {
    const u = route.request().url();
    if (u.endsWith('.js')) route.fulfill({ contentType: 'text/javascript', body: SCRIPT });
    else route.fulfill({ contentType: 'text/html', body: fixture(rootStyle) });
  });
  if (fine !== null) await page.addInitScript(fakeWindow, { fine, outer, inner });
  if (clock) await page.clock.install({ time: 0 });
  await page.goto(PAGE);
  if (clock) await page.clock.pauseAt(100000); // from here only runFor moves the page's time
  return { ctx, page };
}

// Sets the ratio outer/inner and fires the window's resize event.
async function setRatio(page, outer, inner = 1000) {
  await page.evaluate(([o, i]) => { window.__zw.outer = o; window.__zw.inner = i; dispatchEvent(new Event('resize')); },
    [outer, inner]);
}

function pillState(page) {
  return page.evaluate(() => {
    const p = document.getElementById('vq-zoomhud');
    if (!p) return null;
    return {
      on: p.classList.contains('on'), level: p.querySelector('span').textContent,
      word: p.querySelector('small').textContent, kids: [...p.children].map((c) => c.tagName),
      live: p.getAttribute('aria-live'), last: document.body.lastElementChild === p,
      zoom: p.style.zoom, styles: document.querySelectorAll('style').length,
    };
  });
}

test('the pill shows the nearest level with its word', async () => {
  const { ctx, page } = await open();
  const s0 = await pillState(page);
  assert.deepEqual(s0.kids, ['I', 'SPAN', 'SMALL']);
  assert.equal(s0.live, 'polite');
  assert.equal(s0.last, true);
  assert.equal(s0.on, false, 'the level measured at set-up is not shown');
  assert.equal(s0.level, '');
  // ratio in percent -> shown level, word; each row is a change from the row before
  const rows = [
    [1100, '110 %', 'größer'],
    [1000, '100 %', 'Standard'],
    [900, '90 %', 'kleiner'],
    [1050, '100 %', 'Standard'], // 105: tie between 100 and 110, 100 wins
    [875, '85 %', 'kleiner'], // 87.5: tie between 85 and 90, the smaller wins
    [1200, '115 %', 'größer'], // 120: tie 115/125 -> 115
    [2240, '200 %', 'größer'],
    [6000, '500 %', 'größer'],
    [100, '25 %', 'kleiner'],
    [330, '33 %', 'kleiner'],
  ];
  for (const [outer, level, word] of rows) {
    await setRatio(page, outer);
    const s = await pillState(page);
    assert.equal(s.level, level, `ratio ${outer / 10}`);
    assert.equal(s.word, word, `ratio ${outer / 10}`);
    assert.equal(s.on, true);
  }
  await ctx.close();
});

test('a resize at the same level neither shows the pill nor restarts its timer', async () => {
  const { ctx, page } = await open({ clock: true });
  await setRatio(page, 1250, 1000);
  assert.equal((await pillState(page)).on, true);
  await page.clock.runFor(1000);
  await setRatio(page, 2500, 2000); // same ratio, other size
  await page.clock.runFor(799);
  assert.equal((await pillState(page)).on, true);
  await page.clock.runFor(1);
  assert.equal((await pillState(page)).on, false);
  await setRatio(page, 1260, 1000); // still nearest to 125
  assert.equal((await pillState(page)).on, false);
  await ctx.close();
});

test('each change of level restarts the 1800 ms', async () => {
  const { ctx, page } = await open({ clock: true });
  for (const outer of [1100, 1250, 1500]) {
    await setRatio(page, outer);
    await page.clock.runFor(500);
  }
  // third change 500 ms ago: visible until 1800 ms after it
  await page.clock.runFor(1299);
  assert.equal((await pillState(page)).on, true);
  await page.clock.runFor(1);
  const s = await pillState(page);
  assert.equal(s.on, false);
  assert.equal(s.level, '150 %');
  await ctx.close();
});

test('gates: coarse pointer or a narrow window leave the page alone for good', async () => {
  const cases = [
    { name: 'coarse pointer', opts: { fine: false }, pill: false },
    { name: '900 px wide', opts: { inner: 900, outer: 900 }, pill: false },
    { name: '901 px wide', opts: { inner: 901, outer: 901 }, pill: true },
  ];
  for (const c of cases) {
    const { ctx, page } = await open(c.opts);
    // widen the window and change the ratio afterwards: a gated page must stay untouched
    await setRatio(page, 1500, 1200);
    const r = await page.evaluate(() => ({
      pills: document.querySelectorAll('.vq-zoomhud').length, styles: document.querySelectorAll('style').length,
    }));
    assert.deepEqual(r, c.pill ? { pills: 1, styles: 1 } : { pills: 0, styles: 0 }, c.name);
    await ctx.close();
  }
});

test('the real window: a fine pointer and a wide viewport set the pill up', async () => {
  const { ctx, page } = await open({ fine: null, width: 1280 });
  assert.equal(await page.evaluate(() => matchMedia('(pointer:fine)').matches), true);
  assert.equal(await page.locator('#vq-zoomhud').count(), 1);
  await ctx.close();
});

test('a zoomed root gives the pill the inverse zoom, so it keeps its size', async () => {
  for (const [root, want] of [['zoom:2', '0.5'], ['zoom:0.5', '2'], ['', '']]) {
    const { ctx, page } = await open({ rootStyle: root });
    const s = await pillState(page);
    assert.equal(s.zoom, want, root || 'no root zoom');
    await ctx.close();
  }
});

test('style rules: shown and hidden looks, print hides the pill', async () => {
  const { ctx, page } = await open();
  await setRatio(page, 1100);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('vq-zoomhud')).opacity === '1');
  const look = await page.evaluate(() => {
    const p = document.getElementById('vq-zoomhud');
    const cs = getComputedStyle(p);
    const dot = getComputedStyle(p.querySelector('i'));
    return {
      position: cs.position, right: cs.right, zIndex: cs.zIndex, pe: cs.pointerEvents, bg: cs.backgroundColor,
      radius: cs.borderTopLeftRadius, dot: dot.backgroundColor, dotW: dot.width,
      small: getComputedStyle(p.querySelector('small')).fontSize,
    };
  });
  assert.deepEqual(look, {
    position: 'fixed', right: '16px', zIndex: '100000', pe: 'none', bg: 'rgba(24, 24, 24, 0.78)',
    radius: '999px', dot: 'rgb(133, 103, 171)', dotW: '6px', small: '10px',
  });
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('vq-zoomhud')).display), 'none');
  await ctx.close();
});

test('the studio page loads the pill script deferred and gets one pill', async (t) => {
  if (!fs.existsSync(path.join(DIST, 'vellor-filters', 'index.html'))) { t.skip('studio page not built yet'); return; }
  const ctx = await h.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await page.clock.install({ time: 0 }); // held still below: no preview frames while the test reads the page
  await page.goto(STUDIO, { waitUntil: 'domcontentloaded', timeout: 90000 });
  await page.clock.pauseAt(60000);
  const r = await page.evaluate(() => {
    const s = [...document.scripts].find((e) => /vq-zoomhud\.js$/.test(e.getAttribute('src') || ''));
    return { src: s && s.getAttribute('src'), defer: !!(s && s.defer), pills: document.querySelectorAll('#vq-zoomhud').length };
  });
  assert.deepEqual(r, { src: '../assets/vq-zoomhud.js', defer: true, pills: 1 });
  await ctx.close();
});
