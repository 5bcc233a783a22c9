'use strict';
// Sound against picture in a video export, BEFORE against AFTER in turns, in the desktop program's real window,
// for clips whose picture starts 0, 0.1, 0.5 and 1 s after their sound; and where the pictures of the file's
// first seconds sit against their clip times when the first picture is slow to draw (a large clip under a heavy
// filter).
//
//   node bench/export-sync.js [--before REV|FILE] [--after FILE] [--runs N] [--hogs N] [--offsets 0,0.1,0.5,1]
//                             [--heavy 1] [--engines host,chromium]
//
//   --offsets  how late each clip's picture starts after its sound (s); one clip each, 640 × 360, Original
//   --heavy    1: also a 1280 × 720 clip (picture with its sound) under Starburst at 60 %
//   --hogs     busy loops started here (nice 19) for the run; 0 for none
//
// Each clip (made at bench time, VP8 + Opus, 30 fps, 4.5 s of sound) shows its frame number as eight black or
// white stripes and beeps for 60 ms every 0.5 s, each beep at a pitch of its own (600 Hz + 150 Hz × k for the
// beep at k × 0.5 s), so a beep is known by its pitch wherever it lands in the file. The picture is made with
// ffmpeg's -itsoffset: its frame n lies at offset + n / 30 in the clip. From the saved file:
//   av      the sound's lag behind the picture (ms; > 0: sound late): the median over the beeps heard of (file time
//           − clip time), less the least (file time − clip time) over the pictures after the first one (the first
//           is the held start, placed by the finishing step, not by a capture)
//   beeps   how many of the clip's beeps the file holds
//   first   the clip frame the file's first picture shows
//   start   clips whose picture starts with their sound: the pictures after the first new one up to 2 s of the
//           clip, median of (file time − clip time), both counted from the file's first picture (0: at their clip
//           time; < 0: the clip's start is gone)
// Every export is the first of a new program (a user who starts it and exports), clicked 1.5 s after the clip
// opened.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const h = require('../tests/host/host-harness.js');
const { hostEngine, chromiumEngine, pageSource } = require('./speed.js');
const { exportedVideo } = require('./export-start.js');
const { soundBehindPicture, beepsIn } = require('../tests/web/export-kit.js');
const { options } = require('./cli.js');

const FPS = 30;
const SECONDS = 4.5;

const load = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');
const log = (...a) => process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${a.join(' ')}\n`);
const median = (xs) => {
  const s = xs.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((x, y) => x - y);
  if (!s.length) return NaN;
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// A clip whose picture starts `offset` s after its sound, W × H, frames numbered, a pitched beep every 0.5 s.
function makeSyncClip(dir, offset, w = 640, hh = 360) {
  const file = path.join(dir, `sync-${String(offset).replace('.', '_')}-${w}x${hh}.webm`);
  const bits = `255*mod(floor(N/pow(2,floor(X/${w / 8}))),2)`;
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-itsoffset', String(offset),
    '-f', 'lavfi', '-i', `nullsrc=s=${w}x${hh}:r=${FPS}:d=${(SECONDS - offset).toFixed(3)},format=gray,geq=lum='${bits}',format=yuv420p`,
    '-f', 'lavfi', '-i', `aevalsrc='${beepsIn(SECONDS)}':s=48000:d=${SECONDS}`,
    '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', w > 640 ? '8M' : '4M', '-c:a', 'libopus', file]);
  return file;
}

function analyseSync(file, offset) {
  const sync = soundBehindPicture(file, offset, SECONDS);
  const pics = sync.pictures;
  const r = { first: pics.length ? pics[0].n : null, frames: pics.length, beeps: sync.beeps, av: sync.ms };
  // the file's first seconds against the clip's (a clip whose picture starts with its sound)
  const moved = pics.findIndex((p) => p.n > pics[0].n);
  const dev = moved < 0 ? [] : pics.slice(moved).filter((p) => p.n / FPS <= 2)
    .map((p) => (p.t - pics[0].t) - (p.n - pics[0].n) / FPS);
  r.start = offset ? NaN : median(dev) * 1000;
  return r;
}

async function exportOnce(engine, html, c) {
  await engine.load(html);
  await engine.ev(`__bench.pick(${JSON.stringify(c.filter)})`);
  await engine.ev(`(() => { const o = document.getElementById('opacity'); o.value = ${c.strength};
    o.dispatchEvent(new Event('input')); })()`);
  await engine.openFile(c.file);
  await h.waitFor(() => engine.ev(`document.getElementById('badge').textContent.startsWith(${JSON.stringify(path.basename(c.file))})
    && !document.getElementById('go').disabled`), 'the clip to open', { limitMs: 120000 });
  await h.sleep(1500);
  const file = await exportedVideo(engine, c.file);
  if (file.failed) return { failed: file.failed, load: load() };
  const r = { ...analyseSync(file, c.offset), load: load() };
  fs.rmSync(file);
  return r;
}

function report(meta, cases, rows) {
  const f = (x, d = 0) => (x === null || x === undefined || Number.isNaN(x) ? '–' : x.toFixed(d));
  const L = [`BEFORE: ${meta.before}; AFTER: ${meta.after}; ${meta.runs} exports per clip and page, in turns; ${meta.hogs} busy loops (nice 19) beside; a new program for each export; ${os.cpus().length} cores.`, ''];
  L.push('| engine | clip | page | sound behind picture (ms, median; each) | beeps heard (of 9, each) | first frame (each) | first 2 s against clip time (ms, median; each) | failed |');
  L.push('|---|---|---|---|---|---|---|---:|');
  for (const [key, rs] of Object.entries(rows)) {
    const [engine, ci, pg] = key.split('|');
    const ok = rs.filter((x) => !x.failed);
    L.push(`| ${engine} | ${cases[ci].label} | ${pg} | ${f(median(ok.map((x) => x.av)))}; ${ok.map((x) => f(x.av)).join(', ')} |`
      + ` ${ok.map((x) => x.beeps).join(', ')} | ${ok.map((x) => x.first).join(', ')} |`
      + ` ${f(median(ok.map((x) => x.start)))}; ${ok.map((x) => f(x.start)).join(', ')} | ${rs.length - ok.length} |`);
  }
  const fails = Object.entries(rows).flatMap(([k, rs]) => rs.filter((x) => x.failed).map((x) => `${k}: ${x.failed}`));
  if (fails.length) L.push('', `Failed: ${fails.join('; ')}.`);
  L.push('', `Load average (1 min) per export: ${Object.entries(rows).map(([k, rs]) => `${k.replace(/\|(\d+)\|/, (m, i) => ` ${cases[i].label} `)} ${rs.map((x) => x.load.split(' ')[0]).join(', ')}`).join('; ')}.`);
  return L.join('\n');
}

async function main() {
  const a = options({ before: 'main', after: path.join(__dirname, '..', 'dist/vellor-filters/index.html'), runs: 3,
    hogs: 0, offsets: '0,0.1,0.5,1', heavy: '1', engines: 'host' });
  a.runs = Number(a.runs);
  a.hogs = Number(a.hogs);
  process.setMaxListeners(0);
  const pages = [{ key: 'before', ...pageSource(a.before) }, { key: 'after', ...pageSource(a.after) }];
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-bench-sync-'));
  const hogs = [];
  process.once('exit', () => {
    for (const p of hogs) try { p.kill('SIGKILL'); } catch {}
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  const cases = String(a.offsets).split(',').filter(Boolean).map(Number).map((offset) => ({
    label: `picture +${offset} s, 640 × 360, Original`, offset, filter: 'Original', strength: 100,
    file: makeSyncClip(tmp, offset) }));
  if (a.heavy === '1') cases.push({ label: 'picture +0 s, 1280 × 720, Starburst 60 %', offset: 0, filter: 'Starburst',
    strength: 60, file: makeSyncClip(tmp, 0, 1280, 720) });
  for (let i = 0; i < a.hogs; i++) hogs.push(spawn('nice', ['-n', '19', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  if (a.hogs) await h.sleep(3000);
  log(`BEFORE ${pages[0].label}, AFTER ${pages[1].label}, ${a.hogs} busy loops, load ${load()}`);
  // the clips themselves, as a check of the reading
  for (const c of cases) log(`clip ${c.label}: ${JSON.stringify(analyseSync(c.file, c.offset))}`);
  const rows = {};
  for (let run = 0; run < a.runs; run++) {
    for (const name of a.engines.split(',')) {
      for (const [ci, c] of cases.entries()) {
        for (const pg of (run + ci) % 2 ? [...pages].reverse() : pages) {
          let r, engine;
          try {
            engine = name === 'host' ? await hostEngine() : await chromiumEngine();
            r = await exportOnce(engine, pg.html, c);
          } catch (e) {
            r = { failed: `lost: ${String(e.message || e).split('\n')[0]}`, load: load() };
          }
          if (engine) await engine.close().catch(() => {});
          (rows[`${name}|${ci}|${pg.key}`] = rows[`${name}|${ci}|${pg.key}`] || []).push(r);
          log(`${name} ${c.label} ${pg.key} ${run + 1}: ${JSON.stringify(r)}`);
        }
      }
    }
  }
  for (const p of hogs) p.kill('SIGKILL');
  console.log(report({ before: pages[0].label, after: pages[1].label, runs: a.runs, hogs: a.hogs }, cases, rows));
}

if (require.main === module) main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });

module.exports = { makeSyncClip, analyseSync };
