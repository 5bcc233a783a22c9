'use strict';
// Shared helpers of the export tests: fixtures, an init script that watches the page's media objects,
// and readers for the saved files (PNG header, ffprobe, ffmpeg).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { STUDIO, launch } = require('./harness.js');

const MAKE = path.join(__dirname, '..', 'fixtures', 'make-export-fixtures.sh');

// Fixtures go into a fresh temp folder; SIZES picks the size-WxH.mp4 files wanted (none by default).
function fixtures(sizes = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-export-'));
  execFileSync(MAKE, [dir], { env: { ...process.env, SIZES: sizes.join(' ') }, stdio: 'inherit' });
  return dir;
}

// Runs in the page before its own script. cfg: { recorder: 'none' | 'webm' | 'all' | 'empty' | 'real',
// stuckAudio: true makes every AudioContext.resume() wait for good, as without leave to play sound }.
//   none   no MediaRecorder at all
//   webm   the recorder refuses every MP4 type (as in the host's older web view)
//   all    isTypeSupported says yes to everything
//   empty  every data block the page receives is empty
// Records: __v (video elements that were played), __rec (recorders: options, tracks, canvas sizes seen,
// started and stopped), __exportDraws (draws while the export's progress bar shows),
// __blobs (types of blobs turned into object URLs), __revoked, __calls (pause / currentTime writes).
function rig(cfg) {
  window.__v = [];
  window.__rec = [];
  window.__blobs = [];
  window.__revoked = [];
  window.__calls = { pause: 0, seek: 0 };
  const M = HTMLMediaElement.prototype;
  const play = M.play, pause = M.pause;
  M.play = function () { if (!window.__v.includes(this)) window.__v.push(this); return play.call(this); };
  M.pause = function () { window.__calls.pause++; return pause.call(this); };
  const ct = Object.getOwnPropertyDescriptor(M, 'currentTime');
  Object.defineProperty(M, 'currentTime', {
    configurable: true, get() { return ct.get.call(this); },
    set(x) { window.__calls.seek++; ct.set.call(this, x); },
  });
  const cou = URL.createObjectURL, rev = URL.revokeObjectURL;
  URL.createObjectURL = (b) => { const u = cou(b); if (b instanceof Blob) window.__blobs.push({ url: u, type: b.type, size: b.size }); return u; };
  URL.revokeObjectURL = (u) => { window.__revoked.push(u); return rev(u); };

  // Draws into the canvas while the export's progress bar shows: the export's own frames.
  window.__exportDraws = 0;
  const drawArrays = WebGLRenderingContext.prototype.drawArrays;
  WebGLRenderingContext.prototype.drawArrays = function (...a) {
    const bar = document.getElementById('progWrap');
    if (bar && !bar.hidden) window.__exportDraws++;
    return drawArrays.apply(this, a);
  };

  if (cfg.stuckAudio) AudioContext.prototype.resume = () => new Promise(() => {});
  const MR = window.MediaRecorder;
  if (cfg.recorder === 'none') { delete window.MediaRecorder; return; }
  class Watched extends MR {
    constructor(stream, opts) {
      const e = { mimeType: opts && opts.mimeType, bps: opts && opts.videoBitsPerSecond, sizes: [],
        audio: stream.getAudioTracks().length, video: stream.getVideoTracks().length };
      window.__rec.push(e);
      super(stream, opts);
      const c = stream.canvas;
      this.addEventListener('dataavailable', () => { if (c) e.sizes.push(c.width + 'x' + c.height); });
      this.addEventListener('start', () => { e.started = true; });
      this.addEventListener('stop', () => { e.stopped = true; });
    }
    addEventListener(type, l, o) {
      if (type === 'dataavailable' && cfg.recorder === 'empty') {
        return super.addEventListener(type, (ev) => l({ data: new Blob([]), timecode: ev.timecode }), o);
      }
      return super.addEventListener(type, l, o);
    }
  }
  if (cfg.recorder === 'webm') Watched.isTypeSupported = (t) => !/mp4/.test(t) && MR.isTypeSupported(t);
  if (cfg.recorder === 'all') Watched.isTypeSupported = () => true;
  window.MediaRecorder = Watched;
}

// The page's clock is held still once the studio has loaded: no preview frame runs until a test asks for
// one with frame(), so an idle page costs nothing. Video tests let the clock run again (page.clock.resume()).
async function openStudio(env, cfg = {}, ctxOpts = {}) {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true, ...ctxOpts });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(rig, { recorder: 'real', ...cfg });
  await page.clock.install({ time: 0 });
  await page.goto(STUDIO, { waitUntil: 'domcontentloaded', timeout: 90000 });
  await page.clock.pauseAt(3600000); // a jump: whatever timers are due run once, then time stands still
  await page.waitForFunction(() => document.querySelectorAll('#filters .fl').length === 31);
  return { ctx, page, errors };
}

// One preview frame (or more) on the held clock.
const frame = (page, n = 1) => page.clock.runFor(17 * n);

// Opens a file through the open button's file input and waits until it is the source.
async function openFile(page, file) {
  await page.setInputFiles('#file', file);
  const name = path.basename(file);
  await page.waitForFunction((n) => document.getElementById('badge').textContent.startsWith(n + ' · '), name,
    { timeout: 60000 });
}

async function pick(page, filter, strength) {
  await page.evaluate(([f, s]) => {
    if (f !== undefined) [...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === f).click();
    if (s !== undefined) {
      const o = document.getElementById('opacity');
      o.value = s;
      o.dispatchEvent(new Event('input'));
    }
  }, [filter, strength]);
}

// Interrupts the export in the page itself, in the same task as its running status appears, so a short
// clip cannot end first however slow the frames are. action 'pause' clicks the play button; 'open' opens
// FILE through the open button's file input (its bytes are handed to the page beforehand).
async function whenExportRuns(page, action, file) {
  const f = file && { name: path.basename(file), type: /\.jpe?g$/i.test(file) ? 'image/jpeg' : 'image/png',
    b64: fs.readFileSync(file).toString('base64') };
  await page.evaluate(([act, f]) => {
    const st = document.getElementById('st');
    const bytes = f && Uint8Array.from(atob(f.b64), (ch) => ch.charCodeAt(0));
    const mo = new MutationObserver(() => {
      if (st.textContent !== 'Export läuft in Echtzeit …') return;
      mo.disconnect();
      if (act === 'pause') {
        document.getElementById('play').click();
        return;
      }
      const input = document.getElementById('file');
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], f.name, { type: f.type }));
      input.files = dt.files;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    mo.observe(st, { childList: true, characterData: true, subtree: true });
  }, [action, f]);
}

const statusOf = (page) => page.evaluate(() => {
  const st = document.getElementById('st');
  return { cls: st.className, text: st.textContent };
});

// The common set-up of the video export tests: fixtures (sizes as for fixtures()) and a browser, made before
// the calling file's tests and removed after them; env.h and env.fx are set once those tests run.
function videoTests(sizes = []) {
  const { before, after } = require('node:test');
  const env = {
    h: null,
    fx: null,
    // The studio with a video opened and its clock running again.
    async studioWithVideo(cfg = {}, file = 'clip.mp4') {
      const s = await openStudio(env.h, cfg);
      await openFile(s.page, path.join(env.fx, file));
      await s.page.clock.resume();
      await s.page.waitForFunction(() => window.__v.length && !window.__v[0].paused);
      return s;
    },
  };
  before(async () => {
    env.fx = fixtures(sizes);
    env.h = await launch();
  });
  after(async () => {
    await env.h.close();
    fs.rmSync(env.fx, { recursive: true, force: true });
  });
  return env;
}

const goClick = (page) => page.evaluate(() => document.getElementById('go').click());

// What the user sees of the page, and the state of the video behind it.
const pageState = (page) => page.evaluate(() => {
  const v = window.__v[0];
  return {
    status: document.getElementById('st').className + ' | ' + document.getElementById('st').textContent,
    bar: !document.getElementById('progWrap').hidden, play: document.getElementById('play').textContent,
    go: document.getElementById('go').disabled, muted: v.muted, loop: v.loop, paused: v.paused,
  };
});

// Width and height from a PNG's header.
function pngSize(file) {
  const b = fs.readFileSync(file);
  assertPng(b);
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}
function assertPng(b) {
  if (b.subarray(0, 8).toString('hex') !== '89504e470d0a1a0a' || b.subarray(12, 16).toString() !== 'IHDR') {
    throw new Error('not a PNG');
  }
}

function probe(file) {
  const j = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries',
    'stream=codec_type,codec_name,width,height:format=format_name', '-of', 'json', file]).toString());
  const v = j.streams.find((s) => s.codec_type === 'video');
  const a = j.streams.find((s) => s.codec_type === 'audio');
  return { format: j.format.format_name, video: v && v.codec_name, width: v && v.width, height: v && v.height,
    audio: a ? a.codec_name : null };
}

// How long a file lasts, from its packets: the earliest start to the latest end over all its streams
// (recorded WebM often carries no duration in its header).
function seconds(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'packet=pts_time,duration_time',
    '-of', 'csv=p=0', file]).toString().trim().split('\n');
  let first = Infinity, end = 0;
  for (const line of out) {
    const [pts, dur] = line.split(',').map(Number);
    if (!isFinite(pts)) continue;
    first = Math.min(first, pts);
    end = Math.max(end, pts + (isFinite(dur) ? dur : 0));
  }
  return end - (isFinite(first) ? first : 0);
}

function frameCount(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', file]).toString();
  return parseInt(out, 10);
}

// Mean volume of the sound in dB (-91 is digital silence).
function meanVolume(file) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-i', file, '-map', '0:a:0', '-af', 'volumedetect', '-f', 'null', '-']);
  const m = /mean_volume: (-?[\d.]+) dB/.exec(r.stderr.toString());
  return m ? Number(m[1]) : -Infinity;
}

// Mean RGB of every decoded video frame, in order.
function frameMeans(file) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', '-vf', 'scale=32:18',
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 28 });
  const px = 32 * 18, out = [];
  for (let f = 0; f + px * 3 <= raw.length; f += px * 3) {
    const s = [0, 0, 0];
    for (let i = f; i < f + px * 3; i += 3) { s[0] += raw[i]; s[1] += raw[i + 1]; s[2] += raw[i + 2]; }
    out.push(s.map((v) => v / px));
  }
  return out;
}

// Every decoded video frame, each frame once, scaled to W x H: per frame, rows of [r, g, b] cells.
function frameCells(file, W = 30, H = 18) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', '-vsync', 'passthrough',
    '-vf', `scale=${W}:${H}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 28 });
  const out = [];
  for (let f = 0; f + W * H * 3 <= raw.length; f += W * H * 3) {
    const rows = [];
    for (let y = 0; y < H; y++) {
      const row = [];
      for (let x = 0; x < W; x++) row.push([...raw.subarray(f + (y * W + x) * 3, f + (y * W + x) * 3 + 3)]);
      rows.push(row);
    }
    out.push(rows);
  }
  return out;
}

module.exports = { frameCells, fixtures, rig, openStudio, frame, openFile, pick, whenExportRuns, statusOf, pngSize, probe, seconds, frameCount,
  meanVolume, frameMeans, videoTests, goClick, pageState };
