'use strict';
// Without WebGL: the page says so, exports nothing, and still shows the remembered strength.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.close(); });

test('no WebGL context: message, disabled export, empty grid, remembered strength', async () => {
  const s = await h.openStudio(app, { noWebGL: true, settings: '{"mode":5,"op":40}' });
  const { page } = s;
  try {
    const view = () => page.evaluate(() => ({
      st: [document.getElementById('st').className, document.getElementById('st').textContent],
      go: document.getElementById('go').disabled,
      buttons: document.getElementById('filters').children.length,
      cnt: document.getElementById('cnt').textContent,
      cur: document.getElementById('cur').textContent,
      slider: document.getElementById('opacity').value,
      out: document.getElementById('opOut').textContent,
      badge: document.getElementById('badge').textContent,
      vid: document.getElementById('vid').hidden,
      stored: localStorage.getItem('vellor-filters'),
    }));
    const want = {
      st: ['st er', 'Dieser Rechner unterstützt WebGL nicht. Vellor Filters braucht die Grafikbeschleunigung (Safari oder Chrome, Hardware-Beschleunigung an).'],
      go: true, buttons: 0, cnt: '', cur: '', slider: '40', out: '40 %',
      badge: 'Beispielbild · Video oder Foto hier ablegen', vid: true, stored: '{"mode":5,"op":40}',
    };
    assert.deepEqual(await view(), want);
    assert.deepEqual(await page.evaluate(() => window.vellorFiltersTest()), { gl: false });

    // The slider moves but nothing follows it; a chosen file opens nothing.
    await h.setStrength(page, 70);
    await h.openFile(page, 'a.png', h.solid(4, 4, [255, 0, 0]));
    await h.frames(page, 2);
    assert.deepEqual(await view(), { ...want, slider: '70' });

    // The logo flip was set up before the renderer and still works.
    const flip = (ev) => page.evaluate((e) => {
      const logo = document.getElementById('logo');
      logo.dispatchEvent(new MouseEvent(e));
      return logo.className;
    }, ev);
    assert.equal(await flip('mouseenter'), 'vql vq-spin');
    assert.equal(await flip('mouseleave'), 'vql vq-unspin');
    assert.deepEqual(s.errors, []);
  } finally { await s.close(); }
});
