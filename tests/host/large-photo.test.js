'use strict';
// Very large photos in the real window: while one opens, the page keeps answering; the program holds it at the
// size of the photo export (8192 px on the longer side), not at its own, and exports it at that size.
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
    `held and exported at ${c.out.join(' x ')}`, { skip, timeout: 240000 }, async (t) => {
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
        'the photo', { limitMs: 120000 });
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
      }, 'the exported PNG', { limitMs: 180000, everyMs: 500 });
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
  });
}
