'use strict';
// Cost of finishing a WebM export (duration, cues, closed sizes) before it is saved: a 1280 x 720 canvas with
// a tone is recorded in real time for each length given (VP9 + Opus at the export's 24 Mbit/s), then the
// studio script's finisher runs on the recording's blob a few times in the same page; the median is reported.
// Usage: node bench/webm-finish.js [engine: chromium | host | both] [seconds, default 10,60]
// host: the window's engine (the test build of the program under Xvfb, driven over CDP).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ENGINE = process.argv[2] || 'both';
const LENGTHS = (process.argv[3] || '10,60').split(',').map(Number);
const RUNS = 5;

const html = fs.readFileSync(path.join(__dirname, '..', 'dist', 'vellor-filters', 'index.html'), 'utf8');
const finisher = /\n  async function finishWebm\([^)]*\) \{[\s\S]*?\n  \}\n/.exec(html)[0];

// Runs in the page: records `seconds` of a moving 720p picture (noise keeps the encoder busy) with a tone,
// then times the finisher.
const measure = (seconds) => `(async () => {
  ${finisher}
  const c = document.createElement('canvas');
  c.width = 1280; c.height = 720;
  const x = c.getContext('2d');
  const noise = x.createImageData(320, 180);
  const stream = c.captureStream(30);
  const ac = new AudioContext();
  await ac.resume();
  const osc = ac.createOscillator(), dst = ac.createMediaStreamDestination();
  osc.connect(dst); osc.start();
  for (const t of dst.stream.getAudioTracks()) stream.addTrack(t);
  const rec = new MediaRecorder(stream, { mimeType: 'video/webm;codecs=vp9,opus', videoBitsPerSecond: 24000000 });
  const chunks = [];
  rec.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
  let live = true, frames = 0;
  const draw = () => {
    if (!live) return;
    for (let i = 0; i < noise.data.length; i++) noise.data[i] = (i & 3) === 3 ? 255 : Math.random() * 256;
    for (let y = 0; y < 720; y += 180) for (let xx = 0; xx < 1280; xx += 320) x.putImageData(noise, xx, y);
    frames++;
    requestAnimationFrame(draw);
  };
  rec.start(250);
  draw();
  await new Promise((r) => setTimeout(r, ${seconds} * 1000));
  live = false;
  const stopped = new Promise((r) => { rec.onstop = r; });
  rec.stop();
  await stopped;
  osc.stop();
  const blob = new Blob(chunks, { type: 'video/webm' });
  const ms = [];
  let out = null;
  for (let i = 0; i < ${RUNS}; i++) {
    const t0 = performance.now();
    out = await finishWebm(blob);
    ms.push(performance.now() - t0);
  }
  ms.sort((a, b) => a - b);
  return { seconds: ${seconds}, bytes: blob.size, frames, finished: out !== blob, grew: out.size - blob.size,
    median: ms[ms.length >> 1], min: ms[0], max: ms[ms.length - 1] };
})()`;

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const report = (engine, r) => console.log(`${engine} ${r.seconds} s: ${(r.bytes / 1e6).toFixed(1)} MB, ${r.frames} frames drawn, ` +
  `finished ${r.finished} (+${r.grew} bytes), median ${r.median.toFixed(1)} ms (min ${r.min.toFixed(1)}, max ${r.max.toFixed(1)}) ` +
  `over ${RUNS} runs; load ${load()}`);

async function chromium() {
  const { launch } = require('../tests/web/harness.js');
  const h = await launch();
  try {
    const page = await h.browser.newPage();
    for (const s of LENGTHS) report('chromium', await page.evaluate(measure(s)));
  } finally {
    await h.close();
  }
}

async function host() {
  const h = require('../tests/host/host-harness.js');
  const why = h.skipReason();
  if (why) { console.log('host: ' + why); return; }
  const s = await h.studioSession();
  try {
    for (const sec of LENGTHS) report('host', await s.page.evaluate(measure(sec)));
  } finally {
    await s.close();
  }
}

(async () => {
  console.log(`${os.cpus().length} cores; load ${load()}`);
  if (ENGINE !== 'host') await chromium();
  if (ENGINE !== 'chromium') await host();
})().catch((e) => { console.error(e); process.exit(1); });
