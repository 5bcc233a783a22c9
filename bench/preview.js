'use strict';
// Preview cost per filter in headless Chromium: one draw at 1600 x 1000 of the sample, forced to finish by a
// one-pixel read, for each of the 31 filters; then the whole thumbnail run. The page's state lives in a closure,
// so this loads a copy of the studio with a small hook added to the copy only.
//
//   node bench/preview.js [rounds]      (default 5 timed rounds over all filters, after one warm-up round)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, DIST, STUDIO } = require('../tests/web/harness.js');

const RUNS = Number((require.main === module && process.argv[2]) || 5);
// Texture reads per pixel besides the two plain reads every filter makes (the blend's source and F's own c).
const EXTRA_READS = [0, 25, 48, 256, 64, 32, 48, 40, 4, 25, 48, 0, 24, 48, 1, 24, 24, 1, 48, 0, 24, 24, 24, 1, 1, 64,
  40, 40, 26, 1, 1];

const HOOK = `
  window.__bench = {
    FILTERS, recording: (v) => { recording = v; }, renderThumbs,
    frame(m) {
      const [w, h] = fit(1600);
      const px = new Uint8Array(4);
      const t = performance.now();
      draw(w, h, m, 1, 1.5);
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return performance.now() - t;
    },
    thumbs() {
      const px = new Uint8Array(4);
      const t = performance.now();
      renderThumbs();
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return performance.now() - t;
    },
    renderer() {
      const x = gl.getExtension('WEBGL_debug_renderer_info');
      return x ? gl.getParameter(x.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    },
  };
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function main() {
  const load0 = os.loadavg().map((v) => v.toFixed(1)).join(' ');
  const app = await launch();
  try {
    const page = await app.browser.newPage();
    await page.addInitScript(() => localStorage.setItem('vellor-filters', '{"mode":0,"op":100}'));
    await page.route(STUDIO, async (route) => {
      let html = fs.readFileSync(path.join(DIST, 'vellor-filters', 'index.html'), 'utf8');
      const close = html.lastIndexOf('})();', html.indexOf('<script src="../assets/vq-zoomhud.js"'));
      html = html.slice(0, close) + HOOK + html.slice(close);
      await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
    });
    await page.goto(STUDIO);
    await page.waitForFunction(() => window.__bench && document.getElementById('cur').textContent !== '');
    // Keep the preview loop from drawing in between.
    await page.evaluate(() => window.__bench.recording(true));
    const names = await page.evaluate(() => window.__bench.FILTERS);
    // Rounds over all filters, so that a change in the machine's load hits every filter alike; each filter's
    // ratio to Original is taken within its round.
    await page.evaluate((n) => { for (let m = 0; m < n; m++) window.__bench.frame(m); }, names.length); // warm-up
    const times = names.map(() => []);
    for (let round = 0; round < RUNS; round++) {
      const t = await page.evaluate((n) => Array.from({ length: n }, (_, m) => window.__bench.frame(m)), names.length);
      t.forEach((v, m) => times[m].push(v));
      process.stderr.write(`round ${round + 1}/${RUNS}: Original ${t[0].toFixed(1)} ms, Starburst ${t[3].toFixed(1)} ms\n`);
    }
    const rows = names.map((name, m) => ({
      m, name, ms: median(times[m]), ratio: median(times[m].map((v, r) => v / times[0][r])),
      marginal: EXTRA_READS[m] ? median(times[m].map((v, r) => (v - times[0][r]) / EXTRA_READS[m])) : null,
    }));
    const thumbs = median(await page.evaluate((runs) => {
      window.__bench.thumbs();
      return Array.from({ length: runs }, () => window.__bench.thumbs());
    }, RUNS));
    const renderer = await page.evaluate(() => window.__bench.renderer());
    const version = app.browser.version();

    const cpu = (os.cpus()[0] || {}).model || 'unknown CPU';
    const out = [];
    out.push(`Headless Chromium ${version}, WebGL renderer "${renderer}", ${os.cpus().length} × ${cpu}.`);
    out.push(`Load average before / after: ${load0} / ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}.`);
    out.push(`Median of ${RUNS} timed rounds over all 31 filters after one warm-up round (× Original: the median of the`);
    out.push('ratios within each round); each draw of the sample at 1600 × 1000 is followed by a');
    out.push('one-pixel `readPixels`, so the time includes the whole frame. Reads: texture reads per pixel (the two');
    out.push('plain reads every filter makes plus the filter\'s own); ms/read: the frame time divided by them;');
    out.push('extra ms/read: the time above Original (same round) divided by the filter\'s own reads.');
    out.push('');
    out.push('| # | filter | ms per frame | × Original | reads per pixel | ms/read | extra ms/read |');
    out.push('|---|---|---|---|---|---|---|');
    for (const r of rows) {
      const extra = EXTRA_READS[r.m];
      const reads = 2 + extra;
      const marginal = r.marginal === null ? '–' : r.marginal.toFixed(2);
      out.push(`| ${r.m} | ${r.name} | ${r.ms.toFixed(1)} | ${r.ratio.toFixed(2)} | ${reads} | ${(r.ms / reads).toFixed(2)} | ${marginal} |`);
    }
    out.push('');
    out.push(`Whole thumbnail run (\`renderThumbs\`: one upload of the 1600 × 1000 sample, 31 draws at 320 × 200, 31 copies into`);
    out.push(`224 × 140 canvases, then a one-pixel read): ${thumbs.toFixed(1)} ms.`);
    console.log(out.join('\n'));
  } finally {
    await app.close();
  }
}

module.exports = { EXTRA_READS };

if (require.main === module) main().catch((e) => { console.error(e); process.exit(1); });
