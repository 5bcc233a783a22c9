'use strict';
// Export benchmark: photo export time (draw and PNG encoding apart) at 1600 x 1000 and at the largest
// size the GL allows (8192 x 5120 where the texture limit is 8192: beyond the drawing buffer's limit, so drawn
// in bands); for video export, the share of source frames that reach the recording.
// Usage: node bench/export.js [runs] [filter, default Original]
// The filter given is used throughout, so that the figures measure the export path (upload, draw, capture,
// encoding) rather than one filter; bench/preview.js gives each filter's cost relative to Original.
// Timing hooks go into a copy of the web content made here; the shipped page stays as it is.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch, DIST, STUDIO } = require('../tests/web/harness.js');

const RUNS = Number(process.argv[2] || 3);
const FILTER = process.argv[3] || 'Original';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-bench-export-'));
const ff = (...a) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...a]);

function copyWithHooks() {
  const dist = path.join(tmp, 'dist');
  fs.cpSync(DIST, dist, { recursive: true });
  const file = path.join(dist, 'vellor-filters', 'index.html');
  let s = fs.readFileSync(file, 'utf8');
  const from = [
    '    if (sized(w, h)) draw(w, h, mode, opacity, time);',
    '    else out = drawInBands(w, h, mode, opacity, time);',
    '    try {',
    "      const png = await new Promise((res) => out.toBlob(res, 'image/png'));",
  ].join('\n');
  if (!s.includes(from)) throw new Error('photo export not found in the page');
  // w x h: the PNG's own size (the canvas encoded); bands: drawn in bands beyond the drawing buffer's limit
  s = s.replace(from, [
    '    const b0 = performance.now();',
    '    if (sized(w, h)) draw(w, h, mode, opacity, time);',
    '    else out = drawInBands(w, h, mode, opacity, time);',
    '    gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4)); // waits for the frame',
    '    const b1 = performance.now();',
    '    try {',
    "      const png = await new Promise((res) => out.toBlob(res, 'image/png'));",
    '      window.__bench = { w: out.width, h: out.height, bands: out !== cv, draw: b1 - b0, png: performance.now() - b1,',
    '        bytes: png.size };',
  ].join('\n'));
  fs.writeFileSync(file, s);
  return dist;
}

function fixtures(maxt) {
  const side = Math.min(8192, maxt);
  const big = path.join(tmp, `photo-${side}.png`);
  ff('-f', 'lavfi', '-i', `testsrc2=s=${side}x${Math.round(side * 10 / 16)}`, '-frames:v', '1', big);
  const vids = {};
  for (const [name, size] of [['1080p', '1920x1080'], ['2160p', '3840x2160']]) {
    vids[name] = path.join(tmp, `video-${name}.mp4`);
    ff('-f', 'lavfi', '-i', `testsrc2=s=${size}:r=30:d=4`, '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', vids[name]);
  }
  return { big, vids };
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

async function main() {
  const env = await launch({ dist: copyWithHooks() });
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await ctx.newPage();
  await page.goto(STUDIO, { waitUntil: 'domcontentloaded', timeout: 120000 });
  await page.waitForFunction(() => document.querySelectorAll('#filters .fl').length === 31);
  const maxt = await page.evaluate(() => document.createElement('canvas').getContext('webgl').getParameter(3379));
  const fx = fixtures(maxt);
  const rows = [];

  async function photo(label) {
    const t = [];
    for (let i = 0; i < RUNS; i++) {
      const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 300000 }),
        page.evaluate(() => document.getElementById('go').click())]);
      await dl.path();
      t.push(await page.evaluate(() => window.__bench));
      await page.waitForFunction(() => !document.getElementById('go').disabled);
    }
    rows.push({ what: `photo ${label}`, size: `${t[0].w}x${t[0].h}${t[0].bands ? ' in bands' : ''}`, draw_ms: median(t.map((x) => x.draw)).toFixed(0),
      png_ms: median(t.map((x) => x.png)).toFixed(0), png_mb: (t[0].bytes / 1e6).toFixed(1) });
    console.log(JSON.stringify(rows[rows.length - 1]));
  }
  async function open(file) {
    await page.setInputFiles('#file', file, { timeout: 300000 });
    await page.waitForFunction((n) => document.getElementById('badge').textContent.startsWith(n), path.basename(file),
      { timeout: 120000 });
  }

  await page.evaluate((f) => [...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === f).click(),
    FILTER);
  await photo(`sample (${FILTER})`);
  await open(fx.big);
  await photo(`largest (${FILTER})`);

  for (const [name, file] of Object.entries(fx.vids)) {
    await open(file);
    const src = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
      '-show_entries', 'stream=nb_read_frames,r_frame_rate', '-of', 'json', file]).toString()).streams[0];
    const srcFrames = Number(src.nb_read_frames);
    const [n, d] = src.r_frame_rate.split('/').map(Number);
    const fps = n / d;
    const t0 = Date.now();
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }),
      page.evaluate(() => document.getElementById('go').click())]);
    const out = path.join(tmp, dl.suggestedFilename());
    await dl.saveAs(out);
    const wall = (Date.now() - t0) / 1000;
    const got = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_entries',
      'stream=codec_type,nb_read_frames,width,height', '-of', 'json', out]).toString()).streams;
    const v = got.find((s) => s.codec_type === 'video');
    const frames = v ? Number(v.nb_read_frames) : 0;
    rows.push({ what: `video ${name} (${FILTER})`, size: v ? `${v.width}x${v.height}` : 'no video stream', src_frames: srcFrames,
      file_frames: frames, reach: (frames / srcFrames * 30 / fps).toFixed(2), wall_s: wall.toFixed(1),
      status: await page.textContent('#st') });
    console.log(JSON.stringify(rows[rows.length - 1]));
    await page.waitForFunction(() => !document.getElementById('go').disabled);
  }
  await env.close();
  const load = os.loadavg()[0].toFixed(1);
  console.log(`cores ${os.cpus().length}, load average ${load}, WebGL MAX_TEXTURE_SIZE ${maxt}, runs ${RUNS}`);
  console.table(rows);
  fs.rmSync(tmp, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
