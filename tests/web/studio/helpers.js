'use strict';
// Shared helpers for the studio page tests: fixture pictures and videos, page set-up, pixel read-back.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const { STUDIO, DIST } = require('../harness.js');

// --- PNG fixtures, encoded here so every test controls its pixels exactly ---------------------------------
const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
// png(w, h, (x, y) => [r, g, b, a]) with y downwards from the top row.
function png(w, h, pixel) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (w * 4 + 1);
    for (let x = 0; x < w; x++) {
      const [r, g, b, a = 255] = pixel(x, y);
      raw.set([r, g, b, a], row + 1 + x * 4);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}
const solid = (w, h, rgb) => png(w, h, () => rgb);

// Deterministic noise, so a picture has structure everywhere.
function noise(w, h, seed = 7) {
  let s = seed >>> 0;
  const next = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) >>> 24);
  const px = [];
  for (let i = 0; i < w * h; i++) px.push([next(), next(), next()]);
  return png(w, h, (x, y) => px[y * w + x]);
}

// --- video fixtures, made with ffmpeg in a temp folder ----------------------------------------------------
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'studio-test-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));
// video(name, {w, h, seconds, fps, color}) → Buffer of an H.264 MP4
function video(name, { w = 64, h = 48, seconds = 2, fps = 10, color = 'green' } = {}) {
  const out = path.join(tmp, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${color}:s=${w}x${h}:r=${fps}`,
    '-t', String(seconds), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
    out]);
  return fs.readFileSync(out);
}

// Poll on a timer: a preview frame of a large source takes long in software rendering.
const POLL = { polling: 50, timeout: 90000 }; // generous: other browser tests may share the CPU

// --- page set-up --------------------------------------------------------------------------------------------
// Opens the studio in a fresh context. settings: the stored JSON text (or null to store nothing);
// probe: load a copy with a read-only window.__probe into the script's closure (used where the DOM shows nothing).
// textureLimit: report a smaller WebGL texture limit, so that the sample is held (and previewed) small; for tests
// that look at the page's controls only, where full-size software-rendered frames would just cost time.
async function openStudio(app, { settings = '{"mode":0,"op":100}', probe = false, noWebGL = false, init = [],
  textureLimit = 0, viewport = { width: 1200, height: 900 } } = {}) {
  const context = await app.browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (settings !== null) {
    await page.addInitScript((s) => { try { localStorage.setItem('vellor-filters', s); } catch (e) { /* */ } }, settings);
  }
  if (noWebGL) {
    await page.addInitScript(() => {
      const get = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
        return /webgl/i.test(type) ? null : get.call(this, type, ...rest);
      };
    });
  }
  if (textureLimit) {
    await page.addInitScript((limit) => {
      const get = WebGLRenderingContext.prototype.getParameter;
      WebGLRenderingContext.prototype.getParameter = function (p) {
        return p === this.MAX_TEXTURE_SIZE ? limit : get.call(this, p);
      };
    }, textureLimit);
  }
  for (const s of init) await page.addInitScript(s);
  if (probe) await page.route(STUDIO, probeRoute);
  await page.goto(STUDIO);
  if (noWebGL) await page.waitForFunction(() => document.getElementById('st').textContent !== '', null, POLL);
  else await page.waitForFunction(() => document.getElementById('cur').textContent !== '', null, POLL);
  return { page, context, errors, close: () => context.close() };
}

// The probe: inserted at the end of the studio script in a served copy only.
const PROBE = `
  window.__probe = {
    fit: (n) => fit(n),
    MAXT: MAXT,
    state: () => ({ fileName, srcW, srcH, isVideo, staged: !!stage, mode, opacity,
      paused: isVideo ? src.paused : null, currentTime: isVideo ? src.currentTime : null }),
    render(m, o, time, w, h) {
      draw(w, h, m, o, time);
      const px = new Uint8Array(w * h * 4);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return Array.from(px);
    },
    // The same picture through the program with all thirty branches, chosen by the uniform M: the fragment
    // text compiled as it stands, with no filter fixed in front.
    reference(m, o, time, w, h) {
      if (!this.all) {
        const pr = gl.createProgram();
        gl.attachShader(pr, shader(gl.VERTEX_SHADER, VS));
        gl.attachShader(pr, shader(gl.FRAGMENT_SHADER, FS));
        gl.bindAttribLocation(pr, 0, 'p');
        gl.linkProgram(pr);
        if (!gl.getProgramParameter(pr, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(pr));
        this.all = pr;
      }
      cv.width = w;
      cv.height = h;
      gl.useProgram(this.all);
      used = null; // the renderer's next draw takes its own program again
      shown = null;
      gl.viewport(0, 0, w, h);
      gl.uniform2f(gl.getUniformLocation(this.all, 'R'), w, h);
      gl.uniform1f(gl.getUniformLocation(this.all, 't'), time);
      gl.uniform1f(gl.getUniformLocation(this.all, 'M'), m);
      gl.uniform1f(gl.getUniformLocation(this.all, 'O'), o);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      const px = new Uint8Array(w * h * 4);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return Array.from(px);
    },
    moves: MOVES,
    renderThumbs: () => renderThumbs(),
    video: () => (isVideo ? src : null),
    // Whether the canvas holds what a preview draw of the current state gives: its size and the number of
    // bytes that differ from a fresh draw (filters that stand still only: the time is not the loop's).
    stale() {
      const w = cv.width, h = cv.height;
      const [fw, fh] = fit(1600);
      if (w !== fw || h !== fh) return { size: [w, h], differ: -1 };
      const a = new Uint8Array(w * h * 4);
      const b = new Uint8Array(w * h * 4);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, a);
      draw(w, h, mode, opacity, 0);
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, b);
      let differ = 0;
      for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) differ++;
      return { size: [w, h], differ };
    },
  };
`;

// Counts every WebGL draw of the page (an init script): window.__draws.
function countDraws() {
  window.__draws = 0;
  const draw = WebGLRenderingContext.prototype.drawArrays;
  WebGLRenderingContext.prototype.drawArrays = function (...a) {
    window.__draws++;
    return draw.apply(this, a);
  };
}
async function probeRoute(route) {
  let html = fs.readFileSync(path.join(DIST, 'vellor-filters', 'index.html'), 'utf8');
  const end = html.indexOf('<script src="../assets/vq-zoomhud.js"');
  const close = html.lastIndexOf('})();', end);
  if (end < 0 || close < 0) throw new Error('studio script end not found');
  html = html.slice(0, close) + PROBE + html.slice(close);
  await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
}

// Waits for some animation frames, so the preview loop has drawn the current state.
const frames = (page, n = 3) => page.evaluate((k) => new Promise((done) => {
  const step = () => (k-- <= 0 ? done() : requestAnimationFrame(step));
  step();
}), n);

// The preview canvas as seen: {w, h, data} with rows from the top, RGBA bytes.
async function readPreview(page) {
  await frames(page);
  return page.evaluate(() => {
    const cv = document.getElementById('gl');
    const c = document.createElement('canvas');
    c.width = cv.width;
    c.height = cv.height;
    const x = c.getContext('2d');
    x.drawImage(cv, 0, 0);
    return { w: c.width, h: c.height, data: Array.from(x.getImageData(0, 0, c.width, c.height).data) };
  });
}

// Only the preview's drawing size, or the colours at a few points given as fractions of its width and height.
async function previewSize(page) {
  await frames(page);
  return page.evaluate(() => [document.getElementById('gl').width, document.getElementById('gl').height]);
}
async function samplePreview(page, points) {
  await frames(page);
  return page.evaluate((pts) => {
    const cv = document.getElementById('gl');
    const gl = cv.getContext('webgl');
    const px = new Uint8Array(4);
    return pts.map(([fx, fy]) => {
      const x = Math.min(cv.width - 1, Math.floor(fx * cv.width));
      const y = Math.min(cv.height - 1, Math.floor(fy * cv.height));
      gl.readPixels(x, cv.height - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px); // GL rows count from the bottom
      return Array.from(px);
    });
  }, points);
}

// Thumbnail i as RGBA rows from the top (224 x 140).
const readThumb = (page, i) => page.evaluate((k) => {
  const c = document.querySelectorAll('#filters .fl canvas')[k];
  return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
}, i);

// Chooses a file through the open button's hidden input and waits until the badge names it.
async function openFile(page, name, buffer, mimeType = 'image/png') {
  await page.setInputFiles('#file', { name, mimeType, buffer });
}
const waitBadge = (page, text) => page.waitForFunction((t) => document.getElementById('badge').textContent === t, text, POLL);

async function setStrength(page, value) {
  await page.evaluate((v) => {
    const s = document.getElementById('opacity');
    s.value = String(v);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}
const pick = (page, i) => page.click(`#filters .fl:nth-child(${i + 1})`);

const at = (img, x, y) => img.data.slice((y * img.w + x) * 4, (y * img.w + x) * 4 + 4);

module.exports = {
  png, solid, noise, video, tmp, openStudio, countDraws, frames, readPreview, previewSize, samplePreview, readThumb, openFile, waitBadge, setStrength,
  pick, at, POLL,
};
