'use strict';
// Very large photos in the real window: while one opens, the page keeps answering; the program holds it at the
// size of the photo export (8192 px on the longer side), not at its own, and exports it at that size. A photo
// opened while a big one is still reduced stays: the reduction is ended.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { PNG } = require('playwright-core/lib/utilsBundle');
const h = require('./host-harness.js');
const { memory } = require('../../bench/proc.js');

const skip = h.skipReason() || false;
const GiB = 1024; // in MiB, as memory() reports
let dir;
before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-large-host-')); });
after(() => { if (dir) fs.rmSync(dir, { recursive: true, force: true }); });

const CASES = [
  // 16000 x 16000 of one colour (0.8 MB as PNG); a 200-megapixel phone photo (8 MB as JPEG)
  { file: 'plain-16000.png', w: 16000, h: 16000, out: [8192, 8192], color: [0x6a, 0x7f, 0x92],
    make: ['-f', 'lavfi', '-i', 'color=c=0x6a7f92:s=16000x16000', '-pix_fmt', 'rgb24'] },
  { file: 'phone-16320.jpg', w: 16320, h: 12240, out: [8192, 6144], color: null,
    make: ['-f', 'lavfi', '-i', 'testsrc2=s=16320x12240', '-q:v', '3'] },
];

for (const c of CASES) {
  test(`a ${c.w} x ${c.h} ${path.extname(c.file).slice(1).toUpperCase()} opens with the page answering throughout, ` +
    `held and exported at ${c.out.join(' x ')}`, { skip, timeout: 900000 }, async (t) => h.rerunOnRasterizerCrash(t, async () => {
    const file = path.join(dir, c.file);
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...c.make, '-frames:v', '1', file]);
    const s = await h.studioSession();
    try {
      const { page } = s;
      // Original at full strength, so that the export shows the photo itself.
      await page.evaluate(`(() => { document.querySelector('#filters .fl').click(); return true; })()`);
      await h.sleep(1500); // the start's thumbnails and first frames are drawn
      const pss = () => memory(s.host.proc.pid).pssMiB;
      const base = pss();
      let peak = base;
      const sampler = setInterval(() => { peak = Math.max(peak, pss()); }, 250);

      // Probes, one after the other, while the photo opens: each must come back.
      let going = true;
      let sent = 0, answered = 0;
      const prober = (async () => {
        while (going) {
          sent++;
          if (await page.evaluate('1 + 1') === 2) answered++;
          await h.sleep(50);
        }
      })();
      const r = await page.send('Runtime.evaluate', { expression: "document.getElementById('file')" });
      await page.send('DOM.setFileInputFiles', { files: [file], objectId: r.result.objectId });
      const badge = `${c.file} · ${c.w}×${c.h}`;
      await h.waitFor(() => page.evaluate(`document.getElementById('badge').textContent === ${JSON.stringify(badge)}`),
        'the photo', { limitMs: 400000 }); // minutes with every core busy beside
      await h.sleep(3000);
      going = false;
      await prober;
      clearInterval(sampler);
      const open = pss();
      peak = Math.max(peak, open);
      assert.ok(sent > 10, `${sent} probes sent`);
      assert.equal(answered, sent);
      assert.ok(peak - base <= 2 * GiB, `PSS grew by ${((peak - base) / GiB).toFixed(2)} GiB at its peak`);
      t.diagnostic(`PSS +${((peak - base) / GiB).toFixed(2)} GiB at the peak, +${((open - base) / GiB).toFixed(2)} GiB once open`);
      assert.ok(open - base <= 0.6 * GiB, `PSS grew by ${((open - base) / GiB).toFixed(2)} GiB once open`);
      assert.equal(await page.evaluate("document.getElementById('st').textContent"), '');

      // The export, through the button, into the download folder.
      const box = await page.evaluate(`(() => { const b = document.getElementById('go'); b.scrollIntoView({ block: 'center' });
        const q = b.getBoundingClientRect(); return { x: q.left + q.width / 2, y: q.top + q.height / 2 }; })()`);
      for (const type of ['mousePressed', 'mouseReleased'])
        await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
      const want = c.file.replace(/\.[^.]+$/, '') + '_Vellor-Filters_Original.png';
      const out = path.join(s.home, 'Downloads', want);
      const png = await h.waitFor(() => {
        try {
          return fs.existsSync(out) && PNG.sync.read(fs.readFileSync(out)); // throws while incomplete
        } catch {
          return null;
        }
      }, 'the exported PNG', { limitMs: 400000, everyMs: 500 });
      assert.deepEqual([png.width, png.height], c.out);
      if (c.color) {
        for (const [x, y] of [[10, 10], [4096, 4096], [8180, 8180]]) {
          const i = (png.width * y + x) * 4;
          const px = [png.data[i], png.data[i + 1], png.data[i + 2]];
          assert.ok(px.every((v, k) => Math.abs(v - c.color[k]) <= 2), `pixel ${px} at ${x}, ${y}`);
        }
      }
    } finally {
      await s.close();
    }
  }));
}

// Two halves of one colour each, made with ffmpeg.
function halves(file, w, hgt, left, right) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    `color=c=${left}:s=${w}x${hgt},drawbox=x=${w / 2}:y=0:w=${w / 2}:h=${hgt}:c=${right}:t=fill`,
    '-frames:v', '1', '-pix_fmt', 'rgb24', file]);
}

test('a big photo, then a small one while the big one is reduced: the small one stays and the reduction is ended',
  { skip, timeout: 300000 }, async (t) => h.rerunOnRasterizerCrash(t, async () => {
    const big = path.join(dir, 'riesig.png');
    const small = path.join(dir, 'klein.png');
    halves(big, 12000, 8000, 'green', 'red');
    halves(small, 300, 200, '0x336699', '0xc8b428');
    const TEAL = [0x33, 0x66, 0x99], OCHRE = [0xc8, 0xb4, 0x28];
    const near = (px, want) => want.every((v, k) => Math.abs(px[k] - v) <= 6);
    const s = await h.studioSession();
    try {
      const { page } = s;
      await page.evaluate(`(() => { document.querySelector('#filters .fl').click(); return true; })()`); // Original
      // Each reducing worker: whether it answered, or was ended before it could. The page looks up Worker when
      // it starts one.
      await page.evaluate(`(() => {
        const W = window.Worker;
        window.__workers = [];
        window.Worker = function (url, opts) {
          const w = new W(url, opts);
          const r = { answered: false, ended: false };
          window.__workers.push(r);
          w.addEventListener('message', () => { r.answered = true; });
          w.addEventListener('error', () => { r.answered = true; });
          w.terminate = function () { if (!r.answered) r.ended = true; return W.prototype.terminate.call(this); };
          return w;
        };
        return true;
      })()`);
      const choose = async (file) => {
        const r = await page.send('Runtime.evaluate', { expression: "document.getElementById('file')" });
        await page.send('DOM.setFileInputFiles', { files: [file], objectId: r.result.objectId });
      };
      const text = (id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`);

      await choose(big);
      await h.waitFor(async () => (await text('st')) === 'Bild wird vorbereitet …' &&
        page.evaluate('window.__workers.length === 1'), 'the reduction to start', { limitMs: 60000 });
      await choose(small);
      await h.waitFor(async () => (await text('badge')) === 'klein.png · 300×200', 'the small photo', { limitMs: 60000 });
      // The big photo's worker has answered or was ended: a late answer would have come by now.
      await h.waitFor(() => page.evaluate('window.__workers.every((r) => r.answered || r.ended)'),
        'the worker to be done', { limitMs: 180000, everyMs: 250 });
      await page.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');

      assert.equal(await text('badge'), 'klein.png · 300×200');
      assert.deepEqual(await page.evaluate('window.__workers'), [{ answered: false, ended: true }]);
      assert.deepEqual(await page.evaluate("[document.getElementById('st').className, document.getElementById('st').textContent]"),
        ['st', '']);
      const shown = await page.evaluate(`(() => {
        const cv = document.getElementById('gl');
        const gl = cv.getContext('webgl');
        const px = new Uint8Array(4);
        return [0.25, 0.75].map((fx) => {
          gl.readPixels(Math.floor(fx * cv.width), Math.floor(cv.height / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
          return Array.from(px);
        }).concat([[cv.width, cv.height]]);
      })()`);
      assert.deepEqual(shown[2], [300, 200]);
      assert.ok(near(shown[0], TEAL), `preview left ${shown[0]}`);
      assert.ok(near(shown[1], OCHRE), `preview right ${shown[1]}`);

      // The export, through the button: the small photo under its own name.
      const box = await page.evaluate(`(() => { const b = document.getElementById('go'); b.scrollIntoView({ block: 'center' });
        const q = b.getBoundingClientRect(); return { x: q.left + q.width / 2, y: q.top + q.height / 2 }; })()`);
      for (const type of ['mousePressed', 'mouseReleased'])
        await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
      const out = path.join(s.home, 'Downloads', 'klein_Vellor-Filters_Original.png');
      const png = await h.waitFor(() => {
        try {
          return fs.existsSync(out) && PNG.sync.read(fs.readFileSync(out)); // throws while incomplete
        } catch {
          return null;
        }
      }, 'the exported PNG', { limitMs: 120000, everyMs: 250 });
      assert.deepEqual([png.width, png.height], [300, 200]);
      for (const [x, want] of [[75, TEAL], [225, OCHRE]]) {
        const i = (png.width * 100 + x) * 4;
        const px = [png.data[i], png.data[i + 1], png.data[i + 2]];
        assert.ok(near(px, want), `export ${px} at ${x}`);
      }
    } finally {
      await s.close();
    }
  }));

// "Foto exportieren" while a 9000 x 9000 photo is prepared after a 640 x 480 one: the button is off, so the
// click saves nothing, and once the big photo shows, the export is of it. Then an export clicked with the PNG
// still being encoded and the big photo opened again: the file is the photo clicked, under its name, and its
// "Gespeichert" line stays when the big photo appears.
test('an export clicked while a photo is prepared saves nothing; a save before a prepared photo appears keeps its line',
  { skip, timeout: 900000 }, async (t) => h.rerunOnRasterizerCrash(t, async () => {
    const big = path.join(dir, 'gross.png');
    const small = path.join(dir, 'klein.png');
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=9000x9000', '-frames:v', '1', '-pix_fmt', 'rgb24', big]);
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x336699:s=640x480', '-frames:v', '1', '-pix_fmt', 'rgb24', small]);
    const near = (px, want) => want.every((v, k) => Math.abs(px[k] - v) <= 3);
    const s = await h.studioSession();
    try {
      const { page } = s;
      const downloads = path.join(s.home, 'Downloads');
      const files = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads).sort() : []);
      await page.evaluate(`(() => { document.querySelector('#filters .fl').click(); return true; })()`); // Original
      // The PNG encoding of an export waits while __holdPng is set, until __releasePng(); the pixels are taken
      // at once, as the engine does. The page looks toBlob up at each export.
      await page.evaluate(`(() => {
        window.__holdPng = false;
        const held = [];
        const toBlob = HTMLCanvasElement.prototype.toBlob;
        HTMLCanvasElement.prototype.toBlob = function (cb, ...rest) {
          if (!window.__holdPng) return toBlob.call(this, cb, ...rest);
          return toBlob.call(this, (b) => held.push(() => cb(b)), ...rest);
        };
        window.__pngsHeld = () => held.length;
        window.__releasePng = () => { window.__holdPng = false; for (const f of held.splice(0)) f(); return true; };
        return true;
      })()`);
      const choose = async (file) => {
        const r = await page.send('Runtime.evaluate', { expression: "document.getElementById('file')" });
        await page.send('DOM.setFileInputFiles', { files: [file], objectId: r.result.objectId });
      };
      const state = () => page.evaluate(`(() => ({ st: [document.getElementById('st').className, document.getElementById('st').textContent],
        go: document.getElementById('go').disabled, badge: document.getElementById('badge').textContent }))()`);
      const box = await page.evaluate(`(() => { const b = document.getElementById('go'); b.scrollIntoView({ block: 'center' });
        const q = b.getBoundingClientRect(); return { x: q.left + q.width / 2, y: q.top + q.height / 2 }; })()`);
      const click = async () => {
        for (const type of ['mousePressed', 'mouseReleased'])
          await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
      };
      const png = (name) => h.waitFor(() => {
        try {
          const out = path.join(downloads, name);
          return fs.existsSync(out) && PNG.sync.read(fs.readFileSync(out)); // throws while incomplete
        } catch {
          return null;
        }
      }, name, { limitMs: 400000, everyMs: 500 });
      const middle = (p) => {
        const i = (p.width * Math.floor(p.height / 2) + Math.floor(p.width / 2)) * 4;
        return [p.data[i], p.data[i + 1], p.data[i + 2]];
      };
      const SMALL = { badge: 'klein.png · 640×480', file: 'klein_Vellor-Filters_Original.png' };
      const BIG = { badge: 'gross.png · 9000×9000', file: 'gross_Vellor-Filters_Original.png' };
      const badge = (b) => h.waitFor(async () => (await state()).badge === b, b, { limitMs: 400000, everyMs: 250 });

      await choose(small);
      await badge(SMALL.badge);
      // 1. The click while the big photo is prepared.
      await choose(big);
      await h.waitFor(async () => (await state()).st[1] === 'Bild wird vorbereitet …', 'the preparation', { limitMs: 60000 });
      assert.deepEqual(await state(), { st: ['st', 'Bild wird vorbereitet …'], go: true, badge: SMALL.badge });
      await click();
      await badge(BIG.badge);
      assert.deepEqual(await state(), { st: ['st', ''], go: false, badge: BIG.badge });
      assert.deepEqual(files(), [], 'nothing saved while the photo was prepared');
      await click();
      const first = await png(BIG.file);
      assert.deepEqual([first.width, first.height], [8192, 8192]);
      assert.ok(near(middle(first), [255, 0, 0]), `the big photo: ${middle(first)}`);
      await h.waitFor(async () => !(await state()).go, 'the button back', { limitMs: 60000 });
      assert.deepEqual((await state()).st, ['st ok', 'Gespeichert: ' + BIG.file]);

      // 2. The click, then the big photo opened again while the PNG of the small one is encoded.
      await choose(small);
      await badge(SMALL.badge);
      await page.evaluate('window.__holdPng = true');
      await click();
      await h.waitFor(() => page.evaluate('window.__pngsHeld() === 1'), 'the export to encode');
      await choose(big);
      await h.waitFor(async () => (await state()).st[1] === 'Bild wird vorbereitet …', 'the preparation', { limitMs: 60000 });
      await page.evaluate('window.__releasePng()');
      const second = await png(SMALL.file);
      assert.deepEqual([second.width, second.height], [640, 480]);
      assert.ok(near(middle(second), [0x33, 0x66, 0x99]), `the small photo: ${middle(second)}`);
      await badge(BIG.badge);
      assert.deepEqual(await state(), { st: ['st ok', 'Gespeichert: ' + SMALL.file], go: false, badge: BIG.badge });
      assert.deepEqual(files(), [BIG.file, SMALL.file]);
    } finally {
      await s.close();
    }
  }));
