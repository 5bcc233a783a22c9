'use strict';
// Studio speed, BEFORE against AFTER in one run: two versions of the studio page, measured in turns (so a change
// in the shared machine's load hits both alike), in headless Chromium and in the desktop program's real window.
//
//   node bench/speed.js [--before REV|FILE] [--after FILE] [--rounds N] [--only LIST] [--engines LIST]
//                       [--switches LIST] [--switch-rounds N] [--out FILE]
//
//   --before   a git revision (its dist/vellor-filters/index.html) or a file; default: main
//   --after    a file; default: the working tree's dist/vellor-filters/index.html
//   --only     any of filters,idle,photo,video,switches (default: all)
//   --engines  chromium,host (default: both; idle, video and switches need the host)
//   --switches configurations compared for the visible canvas's compositing cost, separated by "|": engine switches,
//              "page:desynchronized" for the canvas context attribute, "env:NAME=VALUE" for the program's
//              environment (Qt's own settings); "" is the program as it is
//   --photo-sizes large photos for the photo part, WxH separated by ",", "" for none (default 8160x6120)
//
// What is measured (every draw at the preview size of the 1600 x 1000 sample, finished by a one-pixel read):
//   filters   each filter's frame against its floor from the same run: a 1-read and an N-read draw of our own
//             shaders in the page's context give the fixed cost and the time per read-pixel; floor = fixed +
//             reads x ns x pixels, reads per pixel counted from the page's fragment program
//   idle      CPU-seconds per second of the program's whole process tree over 10 s, sample, Starburst / Original
//   photo     photo export (click to the button coming back) against draw floor + PNG encoding alone + save alone,
//             of the sample and of photos made in the page at --photo-sizes (the PNG's own size is reported)
//   video     frames in the file of a video export of 4 s, 30 fps clips (ffprobe -count_frames)
//   switches  Ripple preview and video exports under each configuration, with CPU by thread and a picture check
//
// Both pages are served with a small hook added to the copy only (the page keeps its state in a closure); the
// desktop program gets them through CDP request interception, so its own asset map stays as built.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('../tests/host/host-harness.js');
const { launch, STUDIO } = require('../tests/web/harness.js');
const { EXTRA_READS } = require('./preview.js');
const { cpuOver, threadTicks, cpuBetween } = require('./proc.js');
const { options } = require('./cli.js');

const ROOT = path.join(__dirname, '..');
const PAGE = 'dist/vellor-filters/index.html';
const CALIB_N = 65; // reads of the many-read calibration draw
const CLIPS = [[640, 360], [1280, 720]];
const VIDEO_FILTERS = ['Original', 'Dream'];
const CLIP_SECONDS = 4;

function args() {
  const a = options({ before: 'main', after: path.join(ROOT, PAGE), rounds: 3, only: 'filters,idle,photo,video,switches',
    engines: 'chromium,host', 'switch-rounds': 1, 'photo-sizes': '8160x6120', switches: '|--disable-gpu-compositing|page:desynchronized', out: '' });
  a.rounds = Number(a.rounds);
  a.only = new Set(a.only.split(','));
  a.engines = new Set(a.engines.split(','));
  a.switches = a.switches.split('|');
  a['photo-sizes'] = a['photo-sizes'].split(',').filter(Boolean).map((x) => x.split('x').map(Number));
  return a;
}

// The page text of a revision or a file, and a short label for it.
function pageSource(given) {
  if (fs.existsSync(given) && fs.statSync(given).isFile()) {
    const dir = path.dirname(path.resolve(given));
    let label = path.relative(ROOT, path.resolve(given)) || given;
    try {
      const rev = execFileSync('git', ['-C', dir, 'log', '-1', '--format=%h'], { encoding: 'utf8' }).trim();
      const dirty = execFileSync('git', ['-C', dir, 'status', '--porcelain', '--', path.resolve(given)],
        { encoding: 'utf8' }).trim();
      label = `${given.startsWith('/') ? given : label} (${rev}${dirty ? ' + changes' : ''})`;
    } catch {}
    return { html: fs.readFileSync(given, 'utf8'), label };
  }
  const html = execFileSync('git', ['-C', ROOT, 'show', `${given}:${PAGE}`], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const rev = execFileSync('git', ['-C', ROOT, 'rev-parse', '--short', given], { encoding: 'utf8' }).trim();
  return { html, label: `${given} (${rev})` };
}

// Texture reads per pixel of each filter, counted in the fragment program: every tx() call, the helpers' reads,
// loops multiplied out; plus the two plain reads (the blend's source and F's own c).
function readsPerFilter(html) {
  const fsText = /const FS = `([\s\S]*?)`;/.exec(html)[1];
  const block = (text, open) => {
    let depth = 0;
    for (let i = open; i < text.length; i++) {
      if (text[i] === '{') depth++;
      else if (text[i] === '}' && --depth === 0) return [text.slice(open + 1, i), i + 1];
    }
    throw new Error('unbalanced braces');
  };
  const helpers = { tx: 1 };
  const count = (text) => {
    let total = 0;
    let rest = text;
    for (;;) {
      const loop = /for \(int \w+ = (-?\d+); \w+ (<=?) (-?\d+);[^)]*\)\s*\{/.exec(rest);
      const head = loop ? rest.slice(0, loop.index) : rest;
      for (const m of head.matchAll(/\b(\w+)\s*\(/g)) total += helpers[m[1]] || 0;
      if (!loop) return total;
      const [body, end] = block(rest, loop.index + loop[0].length - 1);
      total += (Number(loop[3]) - Number(loop[1]) + (loop[2] === '<=' ? 1 : 0)) * count(body);
      rest = rest.slice(end);
    }
  };
  for (const m of fsText.matchAll(/^(?:vec3|vec2|float) (\w+)\([^)]*\)\s*\{/gm)) {
    if (m[1] === 'F' || m[1] === 'tx') continue;
    helpers[m[1]] = count(block(fsText, m.index + m[0].length - 1)[0]);
  }
  const reads = [2];
  for (const m of fsText.matchAll(/if \(ish\(m, (\d+)\.\) > 0\.\) \{/g)) {
    reads[Number(m[1])] = 2 + count(block(fsText, m.index + m[0].length - 1)[0]);
  }
  return reads;
}

// The hook: timing helpers inside the studio's closure, added to the served copy only.
function hooked(html, tag, { desynchronized = false } = {}) {
  const HOOK = `
  window.__bench = (() => {
    const px = new Uint8Array(4);
    const finish = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    const progs = {};
    // The last PNG the page saved: its header gives the size that really went out.
    let lastPng = null;
    const makeUrl = URL.createObjectURL;
    URL.createObjectURL = (b) => {
      if (b instanceof Blob && !(b instanceof File) && b.type === 'image/png') lastPng = b;
      return makeUrl(b);
    };
    // A program of our own: n reads on a small spiral, each through the same clamped read as the filters.
    function calibProgram(n) {
      if (progs[n]) return progs[n];
      const vs = 'attribute vec2 p; varying vec2 v; void main() { v = p * .5 + .5; gl_Position = vec4(p, 0., 1.); }';
      const fs = '#define N ' + n + '\\nprecision highp float; varying vec2 v; uniform sampler2D T; uniform vec2 R;' +
        'vec3 tx(vec2 u) { return texture2D(T, clamp(u, .001, .999)).rgb; }' +
        'void main() { vec3 s = vec3(0.); for (int i = 0; i < N; i++) { float fi = float(i); float a = fi * 2.39996;' +
        ' float rr = sqrt((fi + .5) / float(N)) * R.y * .01; s += tx(v + vec2(cos(a), sin(a)) * rr / R); }' +
        ' gl_FragColor = vec4(s / float(N), 1.); }';
      const p = gl.createProgram();
      for (const [type, text] of [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]]) {
        const s = gl.createShader(type);
        gl.shaderSource(s, text);
        gl.compileShader(s);
        if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
        gl.attachShader(p, s);
      }
      gl.bindAttribLocation(p, 0, 'p');
      gl.linkProgram(p);
      if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p));
      progs[n] = { p, R: gl.getUniformLocation(p, 'R') };
      return progs[n];
    }
    function calib(n) {
      const c = calibProgram(n);
      const prev = gl.getParameter(gl.CURRENT_PROGRAM);
      const [w, h] = fit(1600);
      if (cv.width !== w || cv.height !== h) { cv.width = w; cv.height = h; }
      gl.viewport(0, 0, w, h);
      gl.useProgram(c.p);
      gl.uniform2f(c.R, w, h);
      const t = performance.now();
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      finish();
      const ms = performance.now() - t;
      gl.useProgram(prev);
      return ms;
    }
    function frame(m) {
      const [w, h] = fit(1600);
      const t = performance.now();
      draw(w, h, m, 1, 1.5);
      finish();
      return performance.now() - t;
    }
    return {
      tag: ${JSON.stringify(tag)},
      filters: () => FILTERS.slice(),
      size: () => fit(1600),
      setRecording(v) { recording = v; },
      renderer() {
        const x = gl.getExtension('WEBGL_debug_renderer_info');
        return x ? gl.getParameter(x.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
      },
      warm() {
        recording = true;
        calib(1); calib(${CALIB_N});
        for (let m = 0; m < FILTERS.length; m++) frame(m);
      },
      // One round: calibration, every filter, calibration again (the two calibrations are averaged).
      round() {
        recording = true;
        const c1 = [calib(1), calib(${CALIB_N})];
        const frames = FILTERS.map((_, m) => frame(m));
        const c2 = [calib(${CALIB_N}), calib(1)];
        return { one: (c1[0] + c2[1]) / 2, many: (c1[1] + c2[0]) / 2, frames };
      },
      pick(name) {
        const b = [...document.querySelectorAll('#filters .fl')].find((x) => x.textContent === name);
        if (!b) throw new Error('no filter ' + name);
        b.click();
      },
      // Photo export through the button, timed from the click until the button is enabled again.
      async exportTimed() {
        lastPng = null;
        const r = await new Promise((resolve) => {
          const go = document.getElementById('go');
          const t = performance.now();
          const ob = new MutationObserver(() => {
            if (go.disabled) return;
            ob.disconnect();
            resolve({ ms: performance.now() - t, status: document.getElementById('st').textContent });
          });
          ob.observe(go, { attributes: true, attributeFilter: ['disabled'] });
          go.click();
        });
        if (lastPng) {
          const d = new DataView(await lastPng.slice(16, 24).arrayBuffer());
          r.out = [d.getUint32(0), d.getUint32(4)];
        }
        return r;
      },
      // A striped w x h photo made here, opened through the file input as a user's JPEG would be.
      async openPhoto(w, h) {
        const c = document.createElement('canvas');
        c.width = w; c.height = h;
        const x = c.getContext('2d');
        for (let y = 0; y < h; y += 5) {
          x.fillStyle = 'hsl(' + (y * 7) % 360 + ', 80%, ' + (30 + y % 45) + '%)';
          x.fillRect(0, y, w, 5);
        }
        const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', .9));
        c.width = 0;
        const name = 'bench-' + w + 'x' + h + '.jpg';
        const input = document.getElementById('file');
        const dt = new DataTransfer();
        dt.items.add(new File([blob], name, { type: 'image/jpeg' }));
        input.files = dt.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
        const badge = document.getElementById('badge');
        while (!badge.textContent.startsWith(name)) await new Promise((r) => setTimeout(r, 50));
      },
      // The export's floor parts, each alone with the preview held: PNG encoding of a picture of the size the
      // export wrote (out; the canvas itself when its drawing buffer has that size) and the save of that PNG.
      async floorParts(out) {
        recording = true;
        const [w, h] = fit(8192);
        draw(w, h, 0, 1, 1.5);
        finish();
        let c = cv;
        if (out && (out[0] !== gl.drawingBufferWidth || out[1] !== gl.drawingBufferHeight)) {
          c = document.createElement('canvas');
          c.width = out[0]; c.height = out[1];
          c.getContext('2d').drawImage(cv, 0, 0, out[0], out[1]);
        }
        const t = performance.now();
        const png = await new Promise((r) => c.toBlob(r, 'image/png'));
        const enc = performance.now() - t;
        if (c !== cv) c.width = 0;
        const t2 = performance.now();
        await save('bench-floor.png', png);
        const sv = performance.now() - t2;
        recording = false;
        return { w, h, enc, save: sv, bytes: png.size };
      },
      // Animation frames of the page in ms milliseconds (the preview loop runs on each).
      rafCount(ms) {
        return new Promise((resolve) => {
          let n = 0;
          const end = performance.now() + ms;
          const f = (now) => { if (now >= end) resolve(n * 1000 / ms); else { n++; requestAnimationFrame(f); } };
          requestAnimationFrame(f);
        });
      },
      // A first recorder in a page can take seconds to start its encoder on a loaded machine, long enough for a
      // 4 s clip to end before anything is encoded: one short throwaway recording first.
      async warmRecorder() {
        const c = document.createElement('canvas');
        c.width = 64; c.height = 36;
        const x = c.getContext('2d');
        const rec = new MediaRecorder(c.captureStream(30), { mimeType: MIMES[0][0] });
        const sizes = [];
        rec.ondataavailable = (e) => sizes.push(e.data.size);
        rec.start(100);
        const end = performance.now() + 1000;
        for (let n = 0; performance.now() < end || !sizes.some((v) => v > 1); n++) {
          x.fillStyle = n % 2 ? '#f00' : '#00f';
          x.fillRect(0, 0, 64, 36);
          await new Promise((r) => requestAnimationFrame(r));
          if (performance.now() > end + 20000) break;
        }
        rec.stop();
        await new Promise((r) => { rec.onstop = r; });
        return sizes.reduce((a, b) => a + b, 0);
      },
      // The recorder alone: a plain 2D canvas of the export size changed on every animation frame, recorded like
      // an export (same format and bitrate) for ms milliseconds and saved as bench-recorder.webm.
      async recordAlone(w, h, ms) {
        const c = document.createElement('canvas');
        c.width = w; c.height = h;
        const x = c.getContext('2d');
        const rec = new MediaRecorder(c.captureStream(30), { mimeType: MIMES[0][0], videoBitsPerSecond: 24000000 });
        const chunks = [];
        rec.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
        rec.start(250);
        const end = performance.now() + ms;
        for (let n = 0; performance.now() < end; n++) {
          x.fillStyle = 'hsl(' + (n * 7 % 360) + ',70%,50%)';
          x.fillRect(0, 0, w, h);
          x.fillStyle = '#fff';
          x.fillRect((n * 13) % w, 0, 40, h);
          await new Promise((r) => requestAnimationFrame(r));
        }
        rec.stop();
        await new Promise((r) => { rec.onstop = r; });
        if (!chunks.length) return false;
        return save('bench-recorder.webm', new Blob(chunks, { type: 'video/webm' }));
      },
      // Evaluated inside the studio's closure: for looking into a run by hand.
      inner(code) { return eval(code); },
      canvasRect() {
        const r = cv.getBoundingClientRect();
        return { x: r.left, y: r.top, w: r.width, h: r.height };
      },
    };
  })();
`;
  const close = html.lastIndexOf('})();', html.indexOf('<script src="../assets/vq-zoomhud.js"'));
  if (close < 0) throw new Error('the studio script was not found in the page');
  let out = html.slice(0, close) + HOOK + html.slice(close);
  if (desynchronized) {
    const from = "getContext('webgl', { preserveDrawingBuffer: true,";
    if (!out.includes(from)) throw new Error('the context request was not found in the page');
    out = out.replace(from, "getContext('webgl', { desynchronized: true, preserveDrawingBuffer: true,");
  }
  return out;
}

const load = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const log = (...a) => process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${a.join(' ')}\n`);
let loadTag = 0;

// ---------------------------------------------------------------------------------------------------------
// Engines: the same small interface over playwright (headless Chromium) and raw CDP (the desktop program).

async function chromiumEngine() {
  const app = await launch();
  const ctx = await app.browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await ctx.newPage();
  // Downloads land under their suggested names in home/Downloads, as in the program.
  const home = h.tempHome();
  page.on('download', async (d) => {
    const dir = path.join(home, 'Downloads');
    fs.mkdirSync(dir, { recursive: true });
    const tmpFile = path.join(home, 'part-' + d.suggestedFilename());
    await d.saveAs(tmpFile).catch(() => {});
    if (fs.existsSync(tmpFile)) fs.renameSync(tmpFile, path.join(dir, d.suggestedFilename()));
  });
  let current = '';
  await page.route(STUDIO, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8',
    body: current }));
  const engine = {
    name: 'chromium',
    version: app.browser.version(),
    home,
    page,
    ev: (expr) => page.evaluate(expr),
    openFile: (file) => page.setInputFiles('#file', file),
    async load(html) {
      const tag = `t${++loadTag}`;
      current = hooked(html, tag);
      await page.goto(STUDIO, { timeout: 120000 });
      await ready(engine, tag);
    },
    async close() { await app.close(); },
  };
  return engine;
}

async function hostEngine({ flags = '', env = {} } = {}) {
  const skip = h.skipReason();
  if (skip) throw new Error(skip);
  const display = await h.startDisplay();
  const home = h.tempHome();
  // QTWEBENGINE_CHROMIUM_FLAGS would replace the program's own switches: the test build adds them instead.
  const args = flags.split(' ').filter(Boolean).map((f) => `--engine-switch=${f}`);
  const host = await h.launchHost({ display: display.display, home, args, env });
  const page = await host.page();
  await h.waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load', { limitMs: 120000 });
  let current = '';
  page.on((msg) => {
    if (msg.method !== 'Fetch.requestPaused') return;
    page.send('Fetch.fulfillRequest', { requestId: msg.params.requestId, responseCode: 200,
      responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
      body: Buffer.from(current).toString('base64') }).catch(() => {});
  });
  await page.send('Fetch.enable', { patterns: [{ urlPattern: '*/vellor-filters/index.html*', requestStage: 'Request' }] });
  const engine = {
    name: 'host',
    home,
    display,
    pid: host.proc.pid,
    page,
    async ev(expression) {
      const r = await page.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true,
        userGesture: true });
      if (r.exceptionDetails) {
        const ex = r.exceptionDetails.exception;
        throw new Error(ex ? ex.description || String(ex.value) : r.exceptionDetails.text);
      }
      return r.result.value;
    },
    async load(html, opts) {
      const tag = `t${++loadTag}`;
      current = hooked(html, tag, opts);
      await page.send('Page.navigate', { url: h.STUDIO_URL });
      await ready(engine, tag);
    },
    async openFile(file) {
      const r = await page.send('Runtime.evaluate', { expression: "document.getElementById('file')" });
      await page.send('DOM.setFileInputFiles', { files: [file], objectId: r.result.objectId });
    },
    async close() {
      page.close();
      await host.kill();
      await display.close();
    },
  };
  engine.version = await engine.ev('navigator.userAgent.match(/Chrome\\/[\\d.]+/)[0]');
  return engine;
}

async function ready(engine, tag) {
  await h.waitFor(() => engine.ev(`!!(window.__bench && __bench.tag === ${JSON.stringify(tag)}
    && document.querySelectorAll('#filters .fl').length === __bench.filters().length
    && document.getElementById('cur').textContent !== '')`), 'the studio page', { limitMs: 180000, everyMs: 200 });
  // Let start-up work (thumbnails, programs compiled in idle time) finish before measuring.
  await h.sleep(2000);
}

// ---------------------------------------------------------------------------------------------------------
// Measurements. `pages` is [{key: 'before'|'after', html}]; each function runs one round over both, in turns.

async function filtersRound(engine, pages, round, out) {
  const order = round % 2 ? [...pages].reverse() : pages;
  for (const pg of order) {
    await engine.load(pg.html);
    if (!out.renderer) out.renderer = await engine.ev('__bench.renderer()');
    await engine.ev('__bench.warm()');
    const r = await engine.ev('__bench.round()');
    out[pg.key] = out[pg.key] || [];
    out[pg.key].push({ ...r, load: load() });
    log(`${engine.name} filters ${pg.key} round ${round + 1}: Original ${r.frames[0].toFixed(1)} ms,`,
      `Starburst ${r.frames[3].toFixed(1)} ms, calibration ${r.one.toFixed(1)} / ${r.many.toFixed(1)} ms`);
  }
}

// Fixed cost (ms) and cost per read-pixel (ns) from one round's calibration.
function calibration(r, pixels) {
  const ns = (r.many - r.one) / (CALIB_N - 1) / pixels * 1e6;
  return { fixed: r.one - ns * pixels / 1e6, ns };
}

function filterTable(res, reads, names, pixels) {
  // Per round: the floor from that round's calibration; the ratio's median over rounds.
  const rows = names.map((name, m) => {
    const row = { m, name, reads: reads[m] };
    const floors = [];
    for (const key of ['before', 'after']) {
      const rounds = res[key] || [];
      const fl = rounds.map((r) => { const c = calibration(r, pixels); return c.fixed + reads[m] * c.ns * pixels / 1e6; });
      floors.push(...fl);
      row[key] = median(rounds.map((r) => r.frames[m]));
      row[key + 'Ratio'] = median(rounds.map((r, i) => r.frames[m] / fl[i]));
    }
    row.floor = median(floors);
    return row;
  });
  const all = [...(res.before || []), ...(res.after || [])].map((r) => calibration(r, pixels));
  return { rows, fixed: median(all.map((c) => c.fixed)), ns: median(all.map((c) => c.ns)) };
}

async function idleRound(engine, pages, round, out) {
  const order = round % 2 ? [...pages].reverse() : pages;
  for (const pg of order) {
    await engine.load(pg.html);
    for (const filter of ['Starburst', 'Original']) {
      await engine.ev(`__bench.pick(${JSON.stringify(filter)})`);
      await h.sleep(3000);
      const c = await cpuOver(engine.pid, 10000);
      const key = `${pg.key} ${filter}`;
      (out[key] = out[key] || []).push({ cpu: c.cpu, threads: c.threads.slice(0, 6), load: load() });
      log(`idle ${key}: ${c.cpu.toFixed(2)} CPU-s/s (${c.threads.slice(0, 4).map(([n, v]) => `${n} ${v.toFixed(2)}`).join(', ')})`);
    }
  }
}

async function photoRound(engine, pages, round, out, sizes) {
  const order = round % 2 ? [...pages].reverse() : pages;
  for (const pg of order) {
    await engine.load(pg.html);
    await engine.ev('__bench.pick("Original")');
    await h.sleep(2000);
    for (const size of [null, ...sizes]) {
      if (size) {
        await engine.ev(`__bench.openPhoto(${size[0]}, ${size[1]})`);
        await h.sleep(2000);
      }
      const e = await engine.ev('__bench.exportTimed()');
      if (!/^Gespeichert/.test(e.status)) throw new Error(`photo export failed: ${e.status}`);
      await h.sleep(1000);
      const f = await engine.ev(`__bench.floorParts(${JSON.stringify(e.out || null)})`);
      const key = size ? `${pg.key} ${size[0]} × ${size[1]}` : pg.key;
      const o = (out[key] = out[key] || []);
      o.push({ ms: e.ms, enc: f.enc, save: f.save, size: `${f.w} × ${f.h}`, out: e.out, load: load() });
      log(`${engine.name} photo ${key}: PNG ${e.out ? e.out.join(' × ') : '?'}, export ${e.ms.toFixed(0)} ms,`,
        `encoding alone ${f.enc.toFixed(0)} ms, save ${f.save.toFixed(1)} ms`);
    }
  }
}

const ffmpeg = (...a) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...a]);
function makeClips(dir) {
  return CLIPS.map(([w, hgt]) => {
    const file = path.join(dir, `bench-${w}x${hgt}.webm`);
    ffmpeg('-f', 'lavfi', '-i', `testsrc=size=${w}x${hgt}:rate=30:duration=${CLIP_SECONDS}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:duration=${CLIP_SECONDS}`,
      '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '4M', '-c:a', 'libopus', '-shortest', file);
    return { file, label: `${w} × ${hgt}` };
  });
}

function countFrames(file) {
  const s = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
    '-show_entries', 'stream=nb_read_frames,width,height', '-of', 'json', file]).toString()).streams[0];
  return { frames: Number(s.nb_read_frames), size: `${s.width} × ${s.height}` };
}

// One video export in the program: open the clip, choose the filter, export, count the frames in the file.
async function videoExport(engine, html, clip, filter, opts) {
  await engine.load(html, opts);
  await engine.ev('__bench.warmRecorder()');
  await engine.openFile(clip.file);
  const base = path.basename(clip.file).replace(/\.[^.]+$/, '');
  await h.waitFor(() => engine.ev(`document.getElementById('badge').textContent.startsWith(${JSON.stringify(path.basename(clip.file))})
    && !document.getElementById('go').disabled`), 'the clip to open', { limitMs: 120000 });
  await engine.ev(`__bench.pick(${JSON.stringify(filter)})`);
  await h.sleep(1500); // the thumbnails follow the clip after 300 ms
  const downloads = path.join(engine.home, 'Downloads');
  const before = new Set(fs.existsSync(downloads) ? fs.readdirSync(downloads) : []);
  const t0 = Date.now();
  const a = threadTicks(engine.pid);
  await engine.ev("document.getElementById('go').click()");
  const file = await h.waitFor(async () => {
    if (!(await engine.ev("!document.getElementById('go').disabled"))) return null;
    const st = await engine.ev("document.getElementById('st').textContent");
    if (!/^Gespeichert/.test(st)) return { failed: st };
    return settledFile(downloads, (n) => !before.has(n) && n.startsWith(`${base}_Vellor-Filters_`) && n.endsWith('.webm'));
  }, 'the exported video', { limitMs: 300000, everyMs: 250 });
  if (file.failed) {
    log(`video export failed: ${file.failed}`);
    return { frames: 0, kept: 0, failed: file.failed, wall: (Date.now() - t0) / 1000, cpu: 0, threads: [], load: load() };
  }
  const wall = (Date.now() - t0) / 1000;
  const cpu = cpuBetween(a, threadTicks(engine.pid), wall);
  const got = countFrames(file);
  fs.rmSync(file);
  return { ...got, kept: got.frames / (30 * CLIP_SECONDS), wall, cpu: cpu.cpu, threads: cpu.threads.slice(0, 6), load: load() };
}

// The downloaded file whose name matches, once it is not empty and has stopped growing for half a second; else null.
async function settledFile(downloads, match) {
  const name = (fs.existsSync(downloads) ? fs.readdirSync(downloads) : []).find(match);
  if (!name) return null;
  const p = path.join(downloads, name);
  const size = fs.statSync(p).size;
  await h.sleep(500);
  return size > 0 && fs.statSync(p).size === size ? p : null;
}

// Frames the recorder keeps of a canvas that costs nothing to draw, at each clip's size: the ceiling of an export.
async function recorderAlone(engine, html, clip) {
  await engine.load(html);
  await engine.ev('__bench.setRecording(true)');
  await engine.ev('__bench.warmRecorder()');
  const downloads = path.join(engine.home, 'Downloads');
  const [w, hh] = clip.label.split(' × ').map(Number);
  const ok = await engine.ev(`__bench.recordAlone(${w}, ${hh}, ${CLIP_SECONDS * 1000})`);
  if (!ok) return { frames: 0, load: load() };
  const file = await h.waitFor(() => settledFile(downloads, (n) => n.startsWith('bench-recorder')),
    'the recording', { limitMs: 120000, everyMs: 250 });
  const got = countFrames(file);
  fs.rmSync(file);
  return { frames: got.frames, load: load() };
}

async function videoRound(get, fresh, pages, clips, round, out) {
  const order = round % 2 ? [...pages].reverse() : pages;
  for (const clip of clips) {
    const r = await recorderAlone(get(), pages[0].html, clip);
    (out[`recorder|${clip.label}`] = out[`recorder|${clip.label}`] || []).push(r);
    log(`recorder alone ${clip.label}: ${r.frames} frames`);
  }
  for (const clip of clips) {
    for (const filter of VIDEO_FILTERS) {
      for (const pg of order) {
        let r;
        try {
          r = await videoExport(get(), pg.html, clip, filter);
        } catch (e) {
          // The program itself went away (seen once under heavy load): counted as no frames, with a new program.
          r = { frames: 0, kept: 0, failed: `program lost: ${String(e.message || e).split('\n')[0]}`, wall: 0, cpu: 0,
            threads: [], load: load() };
          await fresh();
        }
        const key = `${pg.key}|${clip.label}|${filter}`;
        (out[key] = out[key] || []).push(r);
        log(`video ${pg.key} ${clip.label} ${filter}: ${r.frames} frames (${(r.kept * 100).toFixed(0)} %), ${r.wall.toFixed(1)} s,`,
          `${r.cpu.toFixed(2)} CPU-s/s${r.failed ? ' ' + r.failed : ''}`);
      }
    }
  }
}

// Compositing cost of the visible canvas under each configuration: the Ripple preview (redrawn on every frame)
// and two video exports, with CPU by thread; the still picture on screen is compared with the first configuration.
async function switchesRound(html, configs, clips, round, out) {
  for (const config of configs) {
    const page = config.startsWith('page:') ? { desynchronized: config === 'page:desynchronized' } : {};
    const env = config.startsWith('env:') ? Object.fromEntries([config.slice(4).split('=')]) : {};
    const flags = /^(page|env):/.test(config) ? '' : config;
    const engine = await hostEngine({ flags, env });
    try {
      await engine.load(html, page);
      await engine.ev('__bench.pick("Original")');
      await h.sleep(2000);
      const rect = await engine.ev('__bench.canvasRect()');
      const shot = await engine.page.screenshot();
      await engine.ev('__bench.pick("Ripple")');
      await h.sleep(2000);
      const [fps, cpu] = await Promise.all([engine.ev('__bench.rafCount(10000)'), cpuOver(engine.pid, 10000)]);
      const o = (out[config || 'as built'] = out[config || 'as built'] || { rounds: [] });
      const r = { fps, cpu: cpu.cpu, threads: cpu.threads.slice(0, 6), load: load(), videos: {} };
      if (!out.shot) out.shot = { shot, rect };
      r.picture = compareShots(out.shot, shot, rect);
      log(`switches ${config || 'as built'}: Ripple ${fps.toFixed(1)} frames/s, ${cpu.cpu.toFixed(2)} CPU-s/s`,
        `(${cpu.threads.slice(0, 4).map(([n, v]) => `${n} ${v.toFixed(2)}`).join(', ')}), picture ${JSON.stringify(r.picture)}`);
      for (const [clip, filter] of [[clips[1], 'Original'], [clips[0], 'Dream']]) {
        const v = await videoExport(engine, html, clip, filter, page);
        r.videos[`${clip.label} ${filter}`] = v;
        log(`switches ${config || 'as built'}: video ${clip.label} ${filter}: ${v.frames} frames, ${v.cpu.toFixed(2)} CPU-s/s`,
          `(${v.threads.slice(0, 4).map(([n, x]) => `${n} ${x.toFixed(2)}`).join(', ')})`);
      }
      o.rounds.push(r);
    } finally {
      await engine.close();
    }
  }
}

// How far the viewer's pixels on screen differ from the reference screenshot.
function compareShots(ref, shot, rect) {
  let diff = 0;
  let max = 0;
  let n = 0;
  for (let y = Math.ceil(rect.y) + 1; y < Math.floor(rect.y + rect.h) - 1; y++) {
    for (let x = Math.ceil(rect.x) + 1; x < Math.floor(rect.x + rect.w) - 1; x++) {
      const i = (y * shot.width + x) * 4;
      for (let c = 0; c < 3; c++) {
        const d = Math.abs(shot.data[i + c] - ref.shot.data[i + c]);
        if (d) diff++;
        if (d > max) max = d;
        n++;
      }
    }
  }
  return { bytesDiffer: +(diff / n * 100).toFixed(3), maxDiff: max };
}

// ---------------------------------------------------------------------------------------------------------
// Report.

function report(a, meta, results) {
  const L = [];
  const f = (x, d = 1) => (x === undefined || Number.isNaN(x) ? '–' : x.toFixed(d));
  L.push(`BEFORE: ${meta.before}; AFTER: ${meta.after}; ${a.rounds} rounds, before/after in turns.`);
  L.push(`Machine: ${os.cpus().length} × ${(os.cpus()[0] || {}).model}; load average at start ${meta.load0}, at end ${load()}.`);
  if (meta.readsNote) L.push(meta.readsNote);
  if (meta.failures && meta.failures.length) L.push(`Steps that failed and were left out: ${meta.failures.join('; ')}.`);
  for (const [engine, r] of Object.entries(results.filters || {})) {
    const t = filterTable(r, meta.reads, meta.names, meta.pixels);
    const miss = (key) => t.rows.filter((x) => x[key + 'Ratio'] > 2).length;
    L.push('', `### Filters at 1600 × 1000 against their floor, ${engine} (${r.version}; ${r.renderer})`, '');
    L.push(`Calibration (median): fixed ${f(t.fixed)} ms per frame, ${f(t.ns, 3)} ns per read-pixel. Floor = fixed +`,
      `reads × ns × ${meta.pixels} pixels. Target: frame ≤ 2.0 × floor. Over target: before ${miss('before')}, after ${miss('after')} of 31.`, '');
    L.push('| # | filter | reads | floor (ms) | before (ms) | before ÷ floor | after (ms) | after ÷ floor |');
    L.push('|---|---|---:|---:|---:|---:|---:|---:|');
    for (const x of t.rows) {
      L.push(`| ${x.m} | ${x.name} | ${x.reads} | ${f(x.floor)} | ${f(x.before)} | ${f(x.beforeRatio, 2)} | ${f(x.after)} | ${f(x.afterRatio, 2)}${x.afterRatio > 2 ? ' ✗' : ''} |`);
    }
    const loads = [...(r.before || []), ...(r.after || [])].map((x) => x.load);
    L.push('', `Load average during the rounds: ${loads.join('; ')}.`);
    results.filterFloors = results.filterFloors || {};
    results.filterFloors[engine] = t.rows[0].floor;
    results.calib = results.calib || {};
    results.calib[engine] = { fixed: t.fixed, ns: t.ns, reads: t.rows[0].reads };
  }
  if (results.idle) {
    L.push('', '### Idle program (sample picture, still filter): CPU-seconds per second over the whole process tree, 10 s', '');
    L.push('| page | filter | CPU-s/s (median) | each round | busiest threads (last round, CPU-s/s) | target ≤ 0.35 |');
    L.push('|---|---|---:|---|---|---|');
    for (const [key, rs] of Object.entries(results.idle)) {
      const [pg, filter] = key.split(' ');
      const m = median(rs.map((x) => x.cpu));
      L.push(`| ${pg} | ${filter} | ${f(m, 2)} | ${rs.map((x) => f(x.cpu, 2)).join(', ')} | ${rs[rs.length - 1].threads.slice(0, 4).map(([n, v]) => `${n} ${f(v, 2)}`).join(', ')} | ${m <= 0.35 ? 'met' : 'missed'} |`);
    }
    L.push('', `Load average: ${Object.values(results.idle).flat().map((x) => x.load).join('; ')}.`);
  }
  for (const [engine, r] of Object.entries(results.photo || {})) {
    const floorDraw = (results.filterFloors || {})[engine];
    L.push('', `### Photo export of the sample (1600 × 1000, Original), ${engine}`, '');
    L.push(`Floor = draw floor ${f(floorDraw)} ms (Original's, from the calibration above) + PNG encoding alone + save alone.`, '');
    L.push('| page | export (ms, median) | each round | encoding alone (ms) | save alone (ms) | floor (ms) | export ÷ floor | target ≤ 2 |');
    L.push('|---|---:|---|---:|---:|---:|---:|---|');
    for (const key of ['before', 'after']) {
      const rs = r[key] || [];
      if (!rs.length) continue;
      const enc = median(rs.map((x) => x.enc));
      const sv = median(rs.map((x) => x.save));
      const floor = (floorDraw || 0) + enc + sv;
      const ms = median(rs.map((x) => x.ms));
      L.push(`| ${key} | ${f(ms, 0)} | ${rs.map((x) => f(x.ms, 0)).join(', ')} | ${f(enc, 0)} | ${f(sv, 1)} | ${f(floor, 0)} | ${f(ms / floor, 2)} | ${ms / floor <= 2 ? 'met' : 'missed'} |`);
    }
    L.push('', `Load average: ${[...(r.before || []), ...(r.after || [])].map((x) => x.load).join('; ')}.`);
    const large = Object.keys(r).filter((k) => / × /.test(k));
    if (!large.length) continue;
    const c = (results.calib || {})[engine];
    L.push('', `### Photo export of large photos (Original), ${engine}`, '');
    L.push('Floor = draw floor of the PNG\'s own size (fixed + Original\'s reads × ns × its pixels, from the calibration',
      'above) + PNG encoding of a picture of that size alone + save alone.', '');
    L.push('| photo | page | PNG written | export (ms, median) | each round | encoding alone (ms) | save alone (ms) | floor (ms) | export ÷ floor |');
    L.push('|---|---|---|---:|---|---:|---:|---:|---:|');
    for (const key of large) {
      const rs = r[key];
      const [pg, ...photo] = key.split(' ');
      const px = rs[0].out ? rs[0].out[0] * rs[0].out[1] : NaN;
      const enc = median(rs.map((x) => x.enc));
      const sv = median(rs.map((x) => x.save));
      const floor = (c ? c.fixed + c.reads * c.ns * px / 1e6 : 0) + enc + sv;
      const ms = median(rs.map((x) => x.ms));
      L.push(`| ${photo.join(' ')} | ${pg} | ${rs[0].out ? rs[0].out.join(' × ') : '–'} | ${f(ms, 0)} | ${rs.map((x) => f(x.ms, 0)).join(', ')} | ${f(enc, 0)} | ${f(sv, 1)} | ${f(floor, 0)} | ${f(ms / floor, 2)} |`);
    }
    L.push('', `Load average: ${large.flatMap((k) => r[k].map((x) => x.load)).join('; ')}.`);
  }
  if (results.video) {
    L.push('', `### Video export in the program: frames in the file of a ${CLIP_SECONDS} s, 30 fps clip (target ≥ 95 % of ${30 * CLIP_SECONDS})`, '');
    L.push('| clip | filter | page | frames (median) | each round | kept | wall (s) | CPU-s/s | busiest threads (CPU-s/s) |');
    L.push('|---|---|---|---:|---|---:|---:|---:|---|');
    for (const [key, rs] of Object.entries(results.video)) {
      if (key.startsWith('recorder|')) continue;
      const [pg, clip, filter] = key.split('|');
      const fr = median(rs.map((x) => x.frames));
      const last = rs[rs.length - 1];
      L.push(`| ${clip} | ${filter} | ${pg} | ${fr} | ${rs.map((x) => x.frames).join(', ')} | ${f(fr / (30 * CLIP_SECONDS) * 100, 0)} % | ${f(median(rs.map((x) => x.wall)))} | ${f(median(rs.map((x) => x.cpu)), 2)} | ${last.threads.slice(0, 4).map(([n, v]) => `${n} ${f(v, 2)}`).join(', ')} |`);
    }
    const alone = Object.entries(results.video).filter(([k]) => k.startsWith('recorder|'))
      .map(([k, rs]) => `${k.split('|')[1]}: ${rs.map((x) => x.frames).join(', ')}`);
    L.push('', `The recorder alone (a 2D canvas of the clip's size changed on every frame, ${CLIP_SECONDS} s, same format and bitrate): ${alone.join('; ')} frames.`);
    const failed = Object.values(results.video).flat().filter((x) => x.failed).length;
    if (failed) L.push(`Exports that failed and count as 0 frames: ${Object.entries(results.video).flatMap(([k, rs]) => rs.filter((x) => x.failed).map((x) => `${k.replace(/\|/g, ' ')}: ${x.failed}`)).join('; ')}.`);
    L.push('', `Load average: ${Object.values(results.video).flat().map((x) => x.load).join('; ')}.`);
  }
  if (results.switches) {
    L.push('', '### Compositing of the visible canvas in the program: switches and canvas settings (AFTER page)', '');
    L.push('| configuration | Ripple preview frames/s | CPU-s/s | busiest threads (CPU-s/s) | 1280 × 720 Original frames | 640 × 360 Dream frames | export CPU-s/s | screen pixels vs as built |');
    L.push('|---|---:|---:|---|---:|---:|---:|---|');
    for (const [config, o] of Object.entries(results.switches)) {
      if (config === 'shot') continue;
      const rs = o.rounds;
      const v = (k, g) => rs.map((x) => g(x.videos[k])).join(', ');
      const last = rs[rs.length - 1];
      L.push(`| ${config} | ${rs.map((x) => f(x.fps)).join(', ')} | ${rs.map((x) => f(x.cpu, 2)).join(', ')} | ${last.threads.slice(0, 4).map(([n, x]) => `${n} ${f(x, 2)}`).join(', ')} | ${v('1280 × 720 Original', (x) => x.frames)} | ${v('640 × 360 Dream', (x) => x.frames)} | ${v('1280 × 720 Original', (x) => f(x.cpu, 2))} | ${last.picture.bytesDiffer} % of bytes differ, max ${last.picture.maxDiff} |`);
    }
    L.push('', `Load average: ${Object.entries(results.switches).filter(([k]) => k !== 'shot').flatMap(([, o]) => o.rounds.map((x) => x.load)).join('; ')}.`);
  }
  return L.join('\n');
}

async function main() {
  const a = args();
  const before = pageSource(a.before);
  const after = pageSource(a.after);
  const pages = [{ key: 'before', html: before.html }, { key: 'after', html: after.html }];
  const meta = { before: before.label, after: after.label, load0: load() };
  meta.reads = readsPerFilter(before.html);
  const table = EXTRA_READS.map((x) => x + 2);
  const bad = table.map((x, m) => (meta.reads[m] === x ? null : `${m}: ${meta.reads[m]} counted, ${x} in preview.js`)).filter(Boolean);
  if (bad.length) meta.readsNote = `Reads counted in the program differ from bench/preview.js's table (${bad.join('; ')}); the count is used.`;
  log(`BEFORE ${meta.before}, AFTER ${meta.after}, load ${meta.load0}, ${os.cpus().length} cores`);
  const results = {};
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-bench-speed-'));
  process.once('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));
  const clips = (a.only.has('video') || a.only.has('switches')) ? makeClips(tmp) : [];

  const failures = [];
  // A step that fails (an engine that crashed, a page that never came up) is noted and the run goes on with a
  // fresh engine: the figures gathered so far still make the report.
  const guarded = async (what, fn) => {
    try {
      await fn();
      return true;
    } catch (e) {
      failures.push(`${what}: ${String(e.message || e).split('\n')[0]}`);
      log(`FAILED ${what}: ${e.stack || e}`);
      return false;
    }
  };
  for (const name of ['chromium', 'host']) {
    if (!a.engines.has(name)) continue;
    const wants = ['filters', 'photo', ...(name === 'host' ? ['idle', 'video'] : [])].filter((k) => a.only.has(k));
    if (!wants.length) continue;
    let engine = null;
    const fresh = async () => {
      if (engine) await engine.close().catch(() => {});
      engine = name === 'host' ? await hostEngine() : await chromiumEngine();
    };
    await fresh();
    try {
      if (!meta.names) {
        await engine.load(before.html);
        meta.names = await engine.ev('__bench.filters()');
        const [w, hh] = await engine.ev('__bench.size()');
        meta.pixels = w * hh;
      }
      const step = async (what, fn) => { if (!(await guarded(`${name} ${what}`, fn))) await fresh(); };
      for (let round = 0; round < a.rounds; round++) {
        if (wants.includes('filters')) {
          results.filters = results.filters || {};
          results.filters[name] = results.filters[name] || { version: engine.version };
          await step(`filters round ${round + 1}`, () => filtersRound(engine, pages, round, results.filters[name]));
        }
        if (wants.includes('idle')) {
          results.idle = results.idle || {};
          await step(`idle round ${round + 1}`, () => idleRound(engine, pages, round, results.idle));
        }
        if (wants.includes('photo')) {
          results.photo = results.photo || {};
          results.photo[name] = results.photo[name] || {};
          await step(`photo round ${round + 1}`, () => photoRound(engine, pages, round, results.photo[name], a['photo-sizes']));
        }
        if (wants.includes('video')) {
          results.video = results.video || {};
          await step(`video round ${round + 1}`, () => videoRound(() => engine, fresh, pages, clips, round, results.video));
        }
      }
    } finally {
      await engine.close().catch(() => {});
    }
  }
  if (a.only.has('switches') && a.engines.has('host')) {
    results.switches = {};
    for (let round = 0; round < Number(a['switch-rounds']); round++) {
      for (const config of a.switches) {
        await guarded(`switches "${config}" round ${round + 1}`, () => switchesRound(after.html, [config], clips, round, results.switches));
      }
    }
    delete results.switches.shot;
  }
  meta.failures = failures;
  const text = report(a, meta, results);
  console.log(text);
  const out = a.out || path.join(ROOT, 'build', `bench-speed-${new Date().toISOString().replace(/[:.]/g, '-')}.json`);
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, JSON.stringify({ meta, results }, (k, v) => (k === 'shot' ? undefined : v), 1));
  log(`raw figures: ${out}`);
}

module.exports = { hostEngine, chromiumEngine, pageSource, makeClips, videoExport, settledFile };

if (require.main === module) main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
