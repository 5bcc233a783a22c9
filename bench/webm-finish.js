'use strict';
// Cost of finishing a WebM export (duration, cues, closed sizes) before it is saved: a 1280 x 720 canvas with
// a tone is recorded in real time for each length given (VP9 + Opus at the export's 24 Mbit/s), then the
// studio script's finisher runs on the recording's blob a few times in the same page; the median is reported.
// Usage: node bench/webm-finish.js [--engines chromium,host] [--seconds 10,60] [--before REV|FILE] [--after FILE]
//   --before  also time that page's finisher, in turns with the AFTER one, on the same recordings
//   (host: the window's engine, the test build of the program under Xvfb, driven over CDP.)
// Each finisher is timed as an export calls it: without a held start, and with one (the first picture held
// 100 ms, the next belonging 33 ms after it).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { options } = require('./cli.js');
const { pageSource } = require('./speed.js');

const a = options({ engines: 'chromium,host', seconds: '10,60', before: '',
  after: path.join(__dirname, '..', 'dist', 'vellor-filters', 'index.html') });
const LENGTHS = a.seconds.split(',').map(Number);
const RUNS = 5;

// The finisher of a page, renamed so that two can stand side by side, and how an export with a held start
// calls it (the older one took the next picture's time alone).
function finisher(page, name) {
  const text = /\n  async function finishWebm\([^)]*\) \{[\s\S]*?\n  \}\n/.exec(page.html)[0]
    .replace('async function finishWebm(', `async function ${name}(`);
  const lead = /finishWebm\(blob, after\b/.test(page.html) ? '{ next: 33, end: 100 }' : '33';
  return { name, label: page.label, text, lead };
}
const sides = [...(a.before ? [finisher(pageSource(a.before), 'before')] : []), finisher(pageSource(a.after), 'after')];

// Runs in the page: records `seconds` of a moving 720p picture (noise keeps the encoder busy) with a tone,
// then times the finisher.
const measure = (seconds) => `(async () => {
  ${sides.map((x) => x.text).join('\n')}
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
  // Each finisher and mode in turns, RUNS times, on the same blob.
  const modes = { plain: {}, held: {} };
  ${sides.map((x) => `modes.plain.${x.name} = () => ${x.name}(blob); modes.held.${x.name} = () => ${x.name}(blob, ${x.lead});`).join('\n  ')}
  const out = {};
  for (const m of Object.keys(modes)) for (const k of Object.keys(modes[m])) out[m + ' ' + k] = { ms: [], grew: 0, finished: false };
  for (let i = 0; i < ${RUNS}; i++) {
    for (const m of Object.keys(modes)) for (const [k, run] of Object.entries(modes[m])) {
      const t0 = performance.now();
      const f = await run();
      const o = out[m + ' ' + k];
      o.ms.push(performance.now() - t0);
      o.finished = f !== blob;
      o.grew = f.size - blob.size;
    }
  }
  for (const o of Object.values(out)) {
    o.ms.sort((x, y) => x - y);
    Object.assign(o, { median: o.ms[o.ms.length >> 1], min: o.ms[0], max: o.ms[o.ms.length - 1] });
    delete o.ms;
  }
  return { seconds: ${seconds}, bytes: blob.size, frames, out };
})()`;

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const report = (engine, r) => {
  console.log(`${engine} ${r.seconds} s: ${(r.bytes / 1e6).toFixed(1)} MB, ${r.frames} frames drawn; load ${load()}`);
  for (const [k, o] of Object.entries(r.out)) {
    console.log(`  ${k}: finished ${o.finished} (${o.grew >= 0 ? '+' : ''}${o.grew} bytes), median ${o.median.toFixed(1)} ms ` +
      `(min ${o.min.toFixed(1)}, max ${o.max.toFixed(1)}) over ${RUNS} runs`);
  }
};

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
  console.log(`${os.cpus().length} cores; load ${load()}; ${sides.map((x) => `${x.name}: ${x.label}`).join('; ')}`);
  const engines = a.engines.split(',');
  if (engines.includes('chromium')) await chromium();
  if (engines.includes('host')) await host();
})().catch((e) => { console.error(e); process.exit(1); });
