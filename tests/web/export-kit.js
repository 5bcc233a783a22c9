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
// stuckAudio: true makes every AudioContext.resume() wait for good, as without leave to play sound,
// keep: true keeps the last recorder's data blocks as they came in __data }.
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
      if (cfg.keep) {
        window.__data = [];
        this.addEventListener('dataavailable', (ev) => { if (ev.data && ev.data.size) window.__data.push(ev.data); });
      }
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
// FILE through the open button's file input (its bytes are handed to the page beforehand). `preparing`: in
// the task that shows the progress bar instead, while the export still readies the clip and the recorder.
async function whenExportRuns(page, action, file, preparing = false) {
  const f = file && { name: path.basename(file), type: /\.jpe?g$/i.test(file) ? 'image/jpeg' : 'image/png',
    b64: fs.readFileSync(file).toString('base64') };
  await page.evaluate(([act, f, preparing]) => {
    const st = document.getElementById('st');
    const bar = document.getElementById('progWrap');
    const bytes = f && Uint8Array.from(atob(f.b64), (ch) => ch.charCodeAt(0));
    const mo = new MutationObserver(() => {
      if (preparing ? bar.hidden : st.textContent !== 'Export läuft in Echtzeit …') return;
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
    if (preparing) mo.observe(bar, { attributes: true, attributeFilter: ['hidden'] });
    else mo.observe(st, { childList: true, characterData: true, subtree: true });
  }, [action, f, preparing]);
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

// A large striped photo made in the page (no big file in the fixtures), opened through the file input as a
// user's PNG would be; the PNG stays in window.__bigPhoto for the reference draws of bandCheck().
// Rows of colour a few pixels high with white spots: a filter that blurs across rows shows any band seam.
async function openMadePhoto({ w, h, name }) {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  const x = c.getContext('2d');
  for (let y = 0; y < h; y += 5) {
    x.fillStyle = `hsl(${(y * 7) % 360}, 80%, ${30 + (y % 45)}%)`;
    x.fillRect(0, y, w, 5);
  }
  x.fillStyle = '#fff';
  for (let y = 31; y < h; y += 97) for (let xx = (y * 3) % 89; xx < w; xx += 89) x.fillRect(xx, y, 6, 6);
  const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
  c.width = 0;
  window.__bigPhoto = blob;
  const input = document.getElementById('file');
  const dt = new DataTransfer();
  dt.items.add(new File([blob], name, { type: 'image/png' }));
  input.files = dt.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
}

// Keeps every PNG blob the page turns into an object URL in window.__pngs (for pages without the rig); files
// the user opens are not kept.
function keepPngs() {
  window.__pngs = [];
  const make = URL.createObjectURL;
  URL.createObjectURL = (b) => {
    if (b instanceof Blob && !(b instanceof File) && b.type === 'image/png') window.__pngs.push(b);
    return make(b);
  };
}

// Compares rows of the exported PNG (the last in window.__pngs, or the last PNG blob the rig saw) with those rows
// as a single draw of the whole picture gives them: a fresh WebGL canvas of the strip's size, the studio's own
// shaders for filter K at strength o, the photo of window.__bigPhoto as the texture, and the viewport moved down
// to the strip, as if the whole picture were drawn. Also works out where the studio's bands meet in this engine
// (its drawing buffer's limit), so the strips can be placed around the seams. Returns the PNG's size, the bands
// and, per strip, the largest channel difference.
async function bandCheck({ vs, fs, K, o, strips = [] }) {
  const png = window.__pngs ? window.__pngs[window.__pngs.length - 1]
    : await (await fetch(window.__blobs.filter((b) => b.type === 'image/png').pop().url)).blob();
  const bm = await createImageBitmap(png);
  const w = bm.width, h = bm.height;
  // The bands as the studio cuts them: as high as the drawing buffer's area allows, all of one height.
  const probe = document.createElement('canvas');
  const pg = probe.getContext('webgl');
  probe.width = w; probe.height = h;
  let bands = 1, seams = [];
  if (pg.drawingBufferWidth !== w || pg.drawingBufferHeight !== h) {
    const bhMax = Math.floor(pg.drawingBufferWidth * pg.drawingBufferHeight / w);
    bands = Math.ceil(h / bhMax);
    const bh = Math.ceil(h / bands);
    for (let i = 1; i < bands; i++) seams.push(h - Math.min(i * bh, h - bh)); // top-down row where a band starts
  }
  probe.width = 1; probe.height = 1;
  const img = new Image();
  img.src = URL.createObjectURL(window.__bigPhoto);
  await img.decode();
  const want = [...strips, ...seams.map((s) => [s - 8, 16])];
  const out = [];
  for (const [top, n] of want) {
    const got = document.createElement('canvas');
    got.width = w; got.height = n;
    got.getContext('2d').drawImage(bm, 0, top, w, n, 0, 0, w, n);
    const a = got.getContext('2d').getImageData(0, 0, w, n).data;
    const c = document.createElement('canvas');
    c.width = w; c.height = n;
    const gl = c.getContext('webgl', { preserveDrawingBuffer: true, premultipliedAlpha: false, antialias: false });
    const sh = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
      return s;
    };
    const p = gl.createProgram();
    gl.attachShader(p, sh(gl.VERTEX_SHADER, vs));
    gl.attachShader(p, sh(gl.FRAGMENT_SHADER, '#define K ' + K + '\n' + fs));
    gl.bindAttribLocation(p, 0, 'p');
    gl.linkProgram(p);
    gl.useProgram(p);
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    for (const [k, v] of [[gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE],
      [gl.TEXTURE_MIN_FILTER, gl.LINEAR], [gl.TEXTURE_MAG_FILTER, gl.LINEAR]]) gl.texParameteri(gl.TEXTURE_2D, k, v);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB, gl.RGB, gl.UNSIGNED_BYTE, img);
    gl.viewport(0, -(h - top - n), w, h); // GL counts rows from the bottom
    gl.uniform2f(gl.getUniformLocation(p, 'R'), w, h);
    gl.uniform1f(gl.getUniformLocation(p, 't'), 0);
    gl.uniform1f(gl.getUniformLocation(p, 'O'), o);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    const r = document.createElement('canvas');
    r.width = w; r.height = n;
    r.getContext('2d').drawImage(c, 0, 0);
    const b = r.getContext('2d').getImageData(0, 0, w, n).data;
    let max = 0, opaque = true;
    for (let i = 0; i < a.length; i += 4) {
      for (let k = 0; k < 3; k++) max = Math.max(max, Math.abs(a[i + k] - b[i + k]));
      if (a[i + 3] !== 255) opaque = false;
    }
    // the strip must hold a picture, not a plain fill that any draw would match
    let spread = 0;
    for (let k = 0; k < 3; k++) {
      let lo = 255, hi = 0;
      for (let i = k; i < a.length; i += 4) { lo = Math.min(lo, a[i]); hi = Math.max(hi, a[i]); }
      spread = Math.max(spread, hi - lo);
    }
    out.push({ top, n, max, opaque, spread });
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
  URL.revokeObjectURL(img.src);
  return { size: [w, h], bands, seams, strips: out };
}

// The studio page's vertex and fragment programs, for reference draws of our own.
function studioShaders() {
  const html = fs.readFileSync(path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html'), 'utf8');
  return { vs: /const VS = `([\s\S]*?)`;/.exec(html)[1], fs: /const FS = `([\s\S]*?)`;/.exec(html)[1] };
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

// The top level of a WebM file (a name or a Buffer): the segment's size (null when unknown), its children in order (names, with
// null sizes where unknown), whether each seek head entry and each cue names an element of the right kind
// at its position, and the stored duration in seconds (null when there is none).
function webmLayout(file) {
  const b = Buffer.isBuffer(file) ? file : fs.readFileSync(file);
  const NAMES = { 0x114d9b74: 'SeekHead', 0x1549a966: 'Info', 0x1654ae6b: 'Tracks', 0x1f43b675: 'Cluster',
    0x1c53bb6b: 'Cues', 0x1254c367: 'Tags', 0xec: 'Void' };
  const vint = (p, keepMarker) => {
    let n = 1;
    while (n <= 8 && !(b[p] & (0x100 >> n))) n++;
    let v = keepMarker ? b[p] : b[p] & (0xff >> n);
    let ones = v === 0xff >> n;
    for (let i = 1; i < n; i++) { v = v * 256 + b[p + i]; if (b[p + i] !== 0xff) ones = false; }
    return { n, v, unknown: !keepMarker && ones };
  };
  const el = (p) => {
    const id = vint(p, true), size = vint(p + id.n);
    const data = p + id.n + size.n;
    return { id: id.v, size: size.unknown ? null : size.v, data, end: size.unknown ? null : data + size.v };
  };
  const kids = (a, z) => { const out = []; for (let p = a; p < z;) { const e = el(p); out.push(e); p = e.end; } return out; };
  const uint = (e) => { let v = 0; for (let i = e.data; i < e.end; i++) v = v * 256 + b[i]; return v; };
  const seg = el(el(0).end);
  const top = [];
  let info = null, seekHead = null, cues = null;
  for (let p = seg.data; p < b.length;) {
    const e = el(p);
    top.push({ name: NAMES[e.id] || e.id.toString(16), size: e.size, at: p - seg.data });
    if (e.id === 0x1549a966) info = e;
    if (e.id === 0x114d9b74) seekHead = e;
    if (e.id === 0x1c53bb6b) cues = e;
    if (e.end === null) break;
    p = e.end;
  }
  const idAt = (pos) => el(seg.data + pos).id;
  const seeks = seekHead ? kids(seekHead.data, seekHead.end).map((s) => {
    const [idEl, posEl] = kids(s.data, s.end);
    const id = b.readUIntBE(idEl.data, idEl.end - idEl.data);
    return { name: NAMES[id], ok: idAt(uint(posEl)) === id };
  }) : [];
  const cuePoints = cues ? kids(cues.data, cues.end).map((c) => {
    const [time, tp] = kids(c.data, c.end);
    const pos = kids(tp.data, tp.end).find((k) => k.id === 0xf1);
    return { time: uint(time), ok: idAt(uint(pos)) === 0x1f43b675 };
  }) : [];
  let duration = null, scale = 1000000;
  for (const k of info ? kids(info.data, info.end) : []) {
    if (k.id === 0x4489) duration = k.end - k.data === 8 ? b.readDoubleBE(k.data) : b.readFloatBE(k.data);
    if (k.id === 0x2ad7b1) scale = uint(k);
  }
  return { segment: seg.size, segmentData: seg.data, length: b.length, top, seeks, cuePoints,
    duration: duration === null ? null : duration * scale / 1e9 };
}

// The stored duration as ffprobe reads it (NaN for N/A), and the decoded one: the latest end of a packet.
function storedSeconds(file) {
  return Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file])
    .toString().trim());
}
function decodedEnd(file) {
  let end = 0;
  for (const line of execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'packet=pts_time,duration_time',
    '-of', 'csv=p=0', file]).toString().trim().split('\n')) {
    const [pts, dur] = line.split(',').map(Number);
    if (isFinite(pts)) end = Math.max(end, pts + (isFinite(dur) ? dur : 0));
  }
  return end;
}

// Every decoded picture's time (s, in the file's own time base) and checksum, in order.
function pictures(file, args = []) {
  const lines = execFileSync('ffmpeg', ['-v', 'error', ...args, '-i', file, '-map', '0:v:0', '-vsync', 'passthrough',
    '-enc_time_base', '-1', '-f', 'framemd5', '-'], { maxBuffer: 1 << 26 }).toString().split('\n');
  const [num, den] = /^#tb 0: (\d+)\/(\d+)/m.exec(lines.join('\n')).slice(1).map(Number);
  return lines.filter((l) => /^0,/.test(l)).map((l) => {
    const f = l.split(',').map((x) => x.trim());
    return { s: Number(f[2]) * num / den, md5: f[5] };
  });
}

// Seeks with ffmpeg to the picture in the middle of the file: the first picture it decodes there must be
// that one. Returns { at (s), expected, got }.
function seekToMiddle(file) {
  const all = pictures(file);
  const mid = all[Math.floor(all.length / 2)];
  const got = pictures(file, ['-ss', (mid.s - 0.0005).toFixed(3)]); // the times are whole milliseconds
  return { at: mid.s, expected: mid.md5, got: got.length ? got[0].md5 : null };
}

// The pictures of a file made from numbered.webm: per decoded picture its time (s) and the clip frame it shows.
function numberedPictures(file) {
  const times = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'frame=best_effort_timestamp_time', '-of', 'csv=p=0', file]).toString().trim().split('\n').map((l) => Number(l.split(',')[0]));
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', '-vsync', 'passthrough',
    '-vf', 'scale=8:1:flags=area', '-pix_fmt', 'gray', '-f', 'rawvideo', '-'], { maxBuffer: 1 << 26 });
  const out = [];
  for (let f = 0; f * 8 + 8 <= raw.length; f++) {
    let n = 0;
    for (let b = 0; b < 8; b++) if (raw[f * 8 + b] > 128) n |= 1 << b;
    out.push({ t: times[f], n });
  }
  return out;
}

// Clips for sound against picture (late.webm of the fixtures, the clips of bench/export-sync.js): a beep of 60 ms
// every 0.5 s, beep k at its own pitch, so that a beep is known by its pitch wherever it lands in a file.
const BEEP_EVERY = 0.5;
const beepPitch = (k) => 600 + 150 * k;
const beepsIn = (seconds) => Array.from({ length: Math.round(seconds / BEEP_EVERY) }, (_, k) =>
  `between(t,${k * BEEP_EVERY},${k * BEEP_EVERY + 0.06})*0.8*sin(2*PI*${beepPitch(k)}*t)`).join('+');

// The beeps of such a clip in a file: { t (file time of the onset, s), k (which beep, told by its pitch) }.
function pitchedBeeps(file, count) {
  const first = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'packet=pts_time',
    '-of', 'csv=p=0', file]).toString().trim().split('\n')[0];
  if (!first) return [];
  const start = Number(first);
  const RATE = 16000;
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', String(RATE),
    '-f', 's16le', '-'], { maxBuffer: 1 << 27 });
  const x = new Float32Array(raw.length >> 1);
  for (let i = 0; i < x.length; i++) x[i] = raw.readInt16LE(i * 2) / 32768;
  const win = RATE / 500; // 2 ms
  const rms = [];
  for (let i = 0; i + win <= x.length; i += win) {
    let s = 0;
    for (let j = i; j < i + win; j++) s += x[j] * x[j];
    rms.push(Math.sqrt(s / win));
  }
  const top = Math.max(...rms, 1e-6);
  const out = [];
  let quiet = 100;
  for (let i = 0; i < rms.length; i++) {
    if (rms[i] > top * 0.25) {
      if (quiet >= 100) { // an onset after 200 ms of quiet; its pitch the strongest candidate over 40 ms (Goertzel)
        const a = i * win, n = Math.min(Math.round(0.04 * RATE), x.length - a);
        let best = -1, bestP = 0;
        for (let k = 0; k < count; k++) {
          const c = 2 * Math.cos(2 * Math.PI * beepPitch(k) / RATE);
          let s1 = 0, s2 = 0;
          for (let j = 0; j < n; j++) { const s0 = x[a + j] + c * s1 - s2; s2 = s1; s1 = s0; }
          const p = s1 * s1 + s2 * s2 - c * s1 * s2;
          if (p > bestP) { bestP = p; best = k; }
        }
        out.push({ t: start + i * win / RATE, k: best });
      }
      quiet = 0;
    } else quiet++;
  }
  return out;
}

// Sound against picture in a file made from such a clip with numbered frames, whose frame n lies at
// offset + n / 30 in the clip: the sound's lag behind the picture in ms (> 0: the sound comes late), as the
// median over the beeps heard of (file time - clip time) less the least (file time - clip time) over the
// pictures after the first (the first, a held start, is placed by the finishing step, not by a capture).
function soundBehindPicture(file, offset, seconds) {
  const pics = numberedPictures(file);
  const late = pics.slice(1).map((p) => p.t - (offset + p.n / 30));
  const beeps = pitchedBeeps(file, Math.round(seconds / BEEP_EVERY));
  const d = beeps.map((b) => b.t - b.k * BEEP_EVERY).sort((a, b) => a - b);
  const mid = d.length % 2 ? d[d.length >> 1] : (d[d.length / 2 - 1] + d[d.length / 2]) / 2;
  return { ms: (mid - Math.min(...late)) * 1000, beeps: beeps.length, pictures: pics };
}

module.exports = { numberedPictures, frameCells, fixtures, rig, openStudio, frame, openFile, pick, whenExportRuns, statusOf, pngSize, probe, seconds, frameCount,
  meanVolume, frameMeans, videoTests, goClick, pageState, webmLayout, storedSeconds, decodedEnd, pictures, seekToMiddle,
  openMadePhoto, keepPngs, bandCheck, studioShaders, beepsIn, pitchedBeeps, soundBehindPicture };
