'use strict';
// The studio's PNG export arrives as a real file in the user's download folder, under its suggested name.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');

const studioSource = path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html');
const hasExport = fs.existsSync(studioSource) && /\.download\s*=|setAttribute\(\s*['"]download/.test(fs.readFileSync(studioSource, 'utf8'));
const skip = h.skipReason() || (!hasExport && 'the studio page has no export yet') || false;
let display, host;

after(async () => {
  if (host) await host.kill();
  if (display) await display.close();
});

test('the PNG export is saved with its suggested name in the download folder', { skip }, async () => {
  display = await h.startDisplay();
  const home = h.tempHome();
  host = await h.launchHost({ display: display.display, home });
  const page = await host.page();
  await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
  // The button sits below the fold of a 1280 x 800 screen: scroll it into view, then click it for real.
  const box = await h.waitFor(() => page.evaluate(`(() => { const b = document.getElementById('go');
    if (!b || b.disabled) return null; b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), 'the export button');
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });

  const downloads = path.join(home, 'Downloads');
  const file = await h.waitFor(() => {
    const names = fs.existsSync(downloads) ? fs.readdirSync(downloads) : [];
    const name = names.find((n) => /^Beispielbild_Vellor-Filters_[^\s]+\.png$/.test(n));
    if (!name) return null;
    const png = PNG.sync.read(fs.readFileSync(path.join(downloads, name)));  // throws while incomplete
    return { name, png };
  }, 'the exported file', { limitMs: 120000 });
  assert.ok(file.png.width > 0 && file.png.height > 0);
  assert.ok(Math.max(file.png.width, file.png.height) <= 8192);
  page.close();
});
