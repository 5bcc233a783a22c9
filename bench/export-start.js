'use strict';
// The start of a video export on a loaded machine, BEFORE against AFTER in turns, in headless Chromium and in the
// desktop program's real window: how much of a 4 s clip's start is missing from the file, and whether its sound
// and picture stay in step.
//
//   node bench/export-start.js [--before REV|FILE] [--after FILE] [--runs N] [--engines chromium,host] [--hogs N]
//
//   --hogs   busy loops started here (nice 19) for the run, one per core by default; 0 for none
//   --wait   ms between the clip's opening and the click on the export button (default 1500: its thumbnails,
//            due 300 ms after its first frame, are drawn by then; 0 exports at once)
//   --reuse  1: one browser and one program for all exports (the page is still loaded afresh for each); by
//            default each export gets a new one, as a user who starts the program and exports
//
// The clip (made at bench time, VP8 + Opus, 640 × 360, 30 fps) shows its frame number as eight black or white
// stripes (the left one the lowest bit) and beeps for 100 ms at every whole second. Each export is the page's
// first recording (the page is loaded afresh), with Original at 100 %. From the file (ffprobe / ffmpeg):
//   first     the clip's frame that the file's first frame shows (0 = nothing missing; 30 = one second)
//   gap       the longest run of the clip's frames missing between two of the file's frames (a stall)
//   1st s     how many of the clip's first 30 frames the file shows
//   held      how long the file shows frame 0 before frame 1 (a wait at the first frame)
//   next, lag the clip frame that the first picture showing another frame shows, and how far (ms) it sits from
//             its own time in the clip, counted from the first picture (0: in step; > 0: the start stands still)
//   seconds   the file's length from its packets
//   frames    frames in the file
//   av        the sound's lead over the picture in ms: each beep's start in the file against the file's first frame
//             of that second (median over the beeps found); beeps lists which of the clip's beeps (0-3) are heard
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const h = require('../tests/host/host-harness.js');
const { hostEngine, chromiumEngine, pageSource, settledFile } = require('./speed.js');
const { numberedPictures } = require('../tests/web/export-kit.js');
const { options } = require('./cli.js');

const SECONDS = 4;
const FPS = 30;

function args() {
  const a = options({ before: 'main', after: path.join(__dirname, '..', 'dist/vellor-filters/index.html'), runs: 10,
    engines: 'chromium,host', hogs: os.cpus().length,
    reuse: '0', wait: 1500 });
  a.runs = Number(a.runs);
  a.hogs = Number(a.hogs);
  a.wait = Number(a.wait);
  a.engines = a.engines.split(',');
  return a;
}

const load = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');
const log = (...a) => process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${a.join(' ')}\n`);
const median = (xs) => {
  const s = xs.filter((x) => x !== null && !Number.isNaN(x)).sort((x, y) => x - y);
  if (!s.length) return NaN;
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function makeClip(dir) {
  const file = path.join(dir, 'start-640x360.webm');
  const bits = "255*mod(floor(N/pow(2,floor(X/80))),2)";
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `nullsrc=s=640x360:r=${FPS}:d=${SECONDS},format=gray,geq=lum='${bits}',format=yuv420p`,
    '-f', 'lavfi', '-i', `aevalsrc='if(lt(mod(t,1),0.1),0.8*sin(2*PI*880*t),0)':s=48000:d=${SECONDS}`,
    '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '4M', '-c:a', 'libopus', '-shortest', file]);
  return file;
}

const probeCsv = (file, ...a) => execFileSync('ffprobe', ['-v', 'error', ...a, '-of', 'csv=p=0', file])
  .toString().trim().split('\n').filter(Boolean);


// Times in the file where a beep begins.
function beeps(file) {
  const start = Number(probeCsv(file, '-select_streams', 'a:0', '-show_entries', 'packet=pts_time')[0]);
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', '8000',
    '-f', 's16le', '-'], { maxBuffer: 1 << 26 });
  const n = raw.length >> 1;
  const win = 40; // 5 ms
  const rms = [];
  for (let i = 0; i + win <= n; i += win) {
    let s = 0;
    for (let j = i; j < i + win; j++) { const x = raw.readInt16LE(j * 2); s += x * x; }
    rms.push(Math.sqrt(s / win));
  }
  const top = Math.max(...rms, 1);
  const on = [];
  let quiet = 40;
  for (let i = 0; i < rms.length; i++) {
    if (rms[i] > top * 0.3) {
      if (quiet >= 40) on.push(start + i * win / 8000); // after 200 ms of quiet
      quiet = 0;
    } else quiet++;
  }
  return on;
}

function packetsSpan(file) {
  let first = Infinity, end = 0;
  for (const line of probeCsv(file, '-show_entries', 'packet=pts_time,duration_time')) {
    const [pts, dur] = line.split(',').map(Number);
    if (!isFinite(pts)) continue;
    first = Math.min(first, pts);
    end = Math.max(end, pts + (isFinite(dur) ? dur : 0));
  }
  return end - first;
}

function analyse(file) {
  const fr = numberedPictures(file);
  const r = { first: fr.length ? fr[0].n : null, frames: fr.length, seconds: packetsSpan(file) };
  const one = fr.find((x) => x.n >= 1);
  r.held = fr.length && one ? one.t - fr[0].t : null;
  // The first picture after the start that shows another frame: how far from its own time in the clip it sits.
  const moved = fr.find((x) => x.n > fr[0].n);
  r.lag = moved ? (moved.t - fr[0].t - (moved.n - fr[0].n) / FPS) * 1000 : null;
  r.next = moved ? moved.n : null;
  // The longest run of the clip's frames that the file skips, and how many of the first second's frames it shows.
  r.gap = 0;
  for (let i = 1; i < fr.length; i++) r.gap = Math.max(r.gap, fr[i].n - fr[i - 1].n - 1);
  r.firstSecond = new Set(fr.filter((x) => x.n < FPS).map((x) => x.n)).size;
  const offsets = [];
  r.beeps = [];
  for (const ta of beeps(file)) {
    let best = null;
    for (let k = 0; k < SECONDS; k++) {
      const v = fr.find((x) => x.n >= k * FPS && x.n < k * FPS + FPS);
      if (v && (best === null || Math.abs(ta - v.t) < Math.abs(best.d))) best = { k, d: ta - v.t };
    }
    if (best && Math.abs(best.d) < 0.5) {
      offsets.push(best.d * 1000);
      r.beeps.push(best.k);
    }
  }
  r.av = median(offsets);
  return r;
}

// Clicks the export button for the open clip and waits for its file, settled in the download folder, or for
// the status line's failure ({ failed }).
async function exportedVideo(engine, clip) {
  const downloads = path.join(engine.home, 'Downloads');
  const before = new Set(fs.existsSync(downloads) ? fs.readdirSync(downloads) : []);
  const base = path.basename(clip).replace(/\.[^.]+$/, '');
  await engine.ev("document.getElementById('go').click()");
  return h.waitFor(async () => {
    if (!(await engine.ev("!document.getElementById('go').disabled"))) return null;
    const st = await engine.ev("document.getElementById('st').textContent");
    if (!/^Gespeichert/.test(st)) return { failed: st };
    return settledFile(downloads, (n) => !before.has(n) && n.startsWith(`${base}_Vellor-Filters_`));
  }, 'the exported video', { limitMs: 300000, everyMs: 250 });
}

async function exportOnce(engine, html, clip, wait) {
  await engine.load(html);
  await engine.ev('__bench.pick("Original")');
  await engine.openFile(clip);
  await h.waitFor(() => engine.ev(`document.getElementById('badge').textContent.startsWith(${JSON.stringify(path.basename(clip))})
    && !document.getElementById('go').disabled`), 'the clip to open', { limitMs: 120000 });
  await h.sleep(wait);
  const t0 = Date.now();
  const file = await exportedVideo(engine, clip);
  const wall = (Date.now() - t0) / 1000;
  if (file.failed) return { failed: file.failed, wall, load: load() };
  const r = { ...analyse(file), wall, load: load() };
  fs.rmSync(file);
  return r;
}

function report(meta, rows) {
  const f = (x, d = 0) => (x === null || x === undefined || Number.isNaN(x) ? '–' : x.toFixed(d));
  const L = [`BEFORE: ${meta.before}; AFTER: ${meta.after}; ${meta.runs} exports each, in turns; ${meta.hogs} busy loops`,
    `(nice 19) beside the run; the click ${meta.wait} ms after the clip opened; ${meta.reuse === '1' ? 'one browser / program for all exports' : 'a new browser / program for each export'}; ${os.cpus().length} cores. Clip: ${SECONDS} s, ${FPS} fps, 640 × 360, VP8 + Opus.`, ''];
  L.push('| engine | page | first frame shown (median; each) | missing start (ms, median) | next frame (each) | its lag (ms, median; each) | longest gap (frames, median; each) | frames of the 1st s (median) | held at frame 0 (ms, median) | seconds (median) | frames (median) | sound lead (ms, median; each) | failed |');
  L.push('|---|---|---|---:|---|---|---|---:|---:|---:|---:|---|---:|');
  for (const [key, rs] of Object.entries(rows)) {
    const [engine, pg] = key.split('|');
    const ok = rs.filter((x) => !x.failed);
    const first = median(ok.map((x) => x.first));
    L.push(`| ${engine} | ${pg} | ${f(first)}; ${ok.map((x) => x.first).join(', ')} | ${f(first * 1000 / FPS)} |`
      + ` ${ok.map((x) => x.next).join(', ')} | ${f(median(ok.map((x) => x.lag)))}; ${ok.map((x) => f(x.lag)).join(', ')} |`
      + ` ${f(median(ok.map((x) => x.gap)))}; ${ok.map((x) => x.gap).join(', ')} | ${f(median(ok.map((x) => x.firstSecond)))} |`
      + ` ${f(median(ok.map((x) => x.held * 1000)))} | ${f(median(ok.map((x) => x.seconds)), 2)} | ${f(median(ok.map((x) => x.frames)))} |`
      + ` ${f(median(ok.map((x) => x.av)))}; ${ok.map((x) => f(x.av)).join(', ')} | ${rs.length - ok.length} |`);
  }
  const fails = Object.entries(rows).flatMap(([k, rs]) => rs.filter((x) => x.failed).map((x) => `${k}: ${x.failed}`));
  if (fails.length) L.push('', `Failed: ${fails.join('; ')}.`);
  L.push('', `Load average per export: ${Object.entries(rows).map(([k, rs]) => `${k} ${rs.map((x) => x.load.split(' ')[0]).join(', ')}`).join('; ')}.`);
  return L.join('\n');
}

async function main() {
  const a = args();
  process.setMaxListeners(0); // every new browser or program adds its exit handlers
  const before = pageSource(a.before);
  const after = pageSource(a.after);
  const pages = [{ key: 'before', html: before.html }, { key: 'after', html: after.html }];
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-bench-start-'));
  const hogs = [];
  process.once('exit', () => {
    for (const p of hogs) try { p.kill('SIGKILL'); } catch {}
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  const clip = makeClip(tmp);
  for (let i = 0; i < a.hogs; i++) {
    hogs.push(spawn('nice', ['-n', '19', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  }
  await h.sleep(3000);
  log(`BEFORE ${before.label}, AFTER ${after.label}, ${a.hogs} busy loops, load ${load()}`);
  const engines = {};
  const fresh = async (name) => {
    if (engines[name]) await engines[name].close().catch(() => {});
    engines[name] = name === 'host' ? await hostEngine() : await chromiumEngine();
  };
  const rows = {};
  for (let run = 0; run < a.runs; run++) {
    for (const name of a.engines) {
      if (!engines[name] || a.reuse !== '1') await fresh(name);
      for (const pg of run % 2 ? [...pages].reverse() : pages) {
        let r;
        try {
          r = await exportOnce(engines[name], pg.html, clip, a.wait);
        } catch (e) {
          r = { failed: `lost: ${String(e.message || e).split('\n')[0]}`, load: load() };
          await fresh(name);
        }
        (rows[`${name}|${pg.key}`] = rows[`${name}|${pg.key}`] || []).push(r);
        log(`${name} ${pg.key} ${run + 1}: ${JSON.stringify(r)}`);
      }
    }
  }
  for (const e of Object.values(engines)) await e.close().catch(() => {});
  for (const p of hogs) p.kill('SIGKILL');
  console.log(report({ before: before.label, after: after.label, runs: a.runs, hogs: a.hogs, reuse: a.reuse, wait: a.wait }, rows));
}

if (require.main === module) main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });

module.exports = { analyse, makeClip, exportedVideo };
