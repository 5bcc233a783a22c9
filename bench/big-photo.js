'use strict';
// Opening a very large photo, BEFORE against AFTER in turns, in the desktop program's real window and in headless
// Chromium: whether the page keeps answering while the photo opens, and what it costs in memory.
//
//   node bench/big-photo.js [--before REV|FILE] [--after FILE] [--rounds N] [--engines host,chromium]
//                           [--photos LIST] [--export 0|1]
//
//   --photos  any of png16000,jpeg200mp,png12000 (default png16000,jpeg200mp)
//   --export  1: also export the photo (Original) and report the PNG's size
//
// Each measurement gets a fresh program (or browser), loads the page, waits until it is idle and then opens the
// photo through the page's file input, as a user does. Meanwhile a probe (Runtime.evaluate of "1") is sent every
// 50 ms; "probe" is the longest time one probe waited for its answer. PSS is summed over the whole process tree
// every 250 ms: "peak" is the largest growth over the idle page while the photo opens, "after" the growth 3 s
// after the photo has become the source (badge shown, thumbnails drawn). "open" is the time from choosing the
// file to the badge.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('../tests/host/host-harness.js');
const { hostEngine, chromiumEngine, pageSource } = require('./speed.js');
const { memory } = require('./proc.js');
const { options } = require('./cli.js');

const PHOTOS = {
  png16000: { w: 16000, h: 16000, file: 'big-16000x16000.png',
    make: ['-f', 'lavfi', '-i', 'color=c=0x6a7f92:s=16000x16000', '-frames:v', '1', '-pix_fmt', 'rgb24'] },
  jpeg200mp: { w: 16320, h: 12240, file: 'phone-16320x12240.jpg',
    make: ['-f', 'lavfi', '-i', 'testsrc2=s=16320x12240', '-frames:v', '1', '-q:v', '3'] },
  png12000: { w: 12000, h: 12000, file: 'big-12000x12000.png',
    make: ['-f', 'lavfi', '-i', 'color=c=0x6a7f92:s=12000x12000', '-frames:v', '1', '-pix_fmt', 'rgb24'] },
};

function args() {
  const a = options({ before: 'main', after: path.join(__dirname, '..', 'dist/vellor-filters/index.html'), rounds: 2,
    engines: 'host,chromium', photos: 'png16000,jpeg200mp', export: '0' });
  a.rounds = Number(a.rounds);
  a.engines = a.engines.split(',');
  a.photos = a.photos.split(',');
  a.export = a.export === '1';
  return a;
}

const load = () => os.loadavg().map((v) => v.toFixed(1)).join(' ');
const log = (...a) => process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${a.join(' ')}\n`);
const GiB = (mib) => (mib / 1024).toFixed(2);

// PSS of the browser: memory(p) counts p's whole tree, so the direct children of this process only.
function childrenPss() {
  const direct = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid) direct.push(Number(entry));
    } catch {}
  }
  return direct.reduce((s, p) => s + memory(p).pssMiB, 0);
}

async function measure(engineName, html, photo, file, doExport) {
  const engine = engineName === 'host' ? await hostEngine() : await chromiumEngine();
  const tree = () => (engine.pid ? memory(engine.pid).pssMiB : childrenPss());
  try {
    await engine.load(html);
    await h.sleep(1000);
    const base = tree();
    let peak = base;
    const sampler = setInterval(() => { peak = Math.max(peak, tree()); }, 250);
    let longest = 0, probes = 0, going = true;
    const prober = (async () => {
      while (going) {
        const t = Date.now();
        await engine.ev('1');
        longest = Math.max(longest, Date.now() - t);
        probes++;
        await h.sleep(50);
      }
    })();
    const badge = `${path.basename(file)} · ${photo.w}×${photo.h}`;
    const t0 = Date.now();
    await engine.openFile(file);
    await h.waitFor(() => engine.ev(`document.getElementById('badge').textContent === ${JSON.stringify(badge)}`),
      'the photo', { limitMs: 180000, everyMs: 100 });
    const open = Date.now() - t0;
    await h.sleep(3000);
    going = false;
    await prober;
    clearInterval(sampler);
    const after = tree();
    peak = Math.max(peak, after);
    const size = await engine.ev('__bench.size()');
    let exported = null;
    if (doExport) {
      await engine.ev(`(() => { [...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click();
        document.getElementById('go').click(); return true; })()`);
      const downloads = path.join(engine.home, 'Downloads');
      exported = await h.waitFor(() => {
        const n = fs.existsSync(downloads) && fs.readdirSync(downloads).find((x) => /_Original\.png$/.test(x));
        if (!n) return null;
        const b = fs.readFileSync(path.join(downloads, n));
        if (b.length < 24 || !b.subarray(-8).equals(Buffer.from([0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82]))) return null;
        return `${b.readUInt32BE(16)}×${b.readUInt32BE(20)}`;
      }, 'the export', { limitMs: 300000, everyMs: 500 });
    }
    return { base, peak: peak - base, after: after - base, probe: longest, probes, open, preview: size.join('×'), exported };
  } finally {
    await engine.close();
  }
}

async function main() {
  const a = args();
  const pages = [{ key: 'before', ...pageSource(a.before) }, { key: 'after', ...pageSource(a.after) }];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-bigphoto-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const photos = a.photos.map((k) => {
    const p = PHOTOS[k];
    if (!p) throw new Error(`unknown photo ${k}`);
    const file = path.join(dir, p.file);
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...p.make, file]);
    return { key: k, ...p, path: file, bytes: fs.statSync(file).size };
  });
  const rows = [];
  for (let round = 0; round < a.rounds; round++) {
    for (const engine of a.engines) {
      for (const photo of photos) {
        // Turns: the order of BEFORE and AFTER alternates from round to round.
        const order = round % 2 ? [...pages].reverse() : pages;
        for (const pg of order) {
          const l = load();
          log(`round ${round + 1} ${engine} ${photo.key} ${pg.key} (load ${l})`);
          const r = await measure(engine, pg.html, photo, photo.path, a.export);
          log(`  probe ${r.probe} ms, peak +${GiB(r.peak)} GiB, after +${GiB(r.after)} GiB, open ${r.open} ms` +
            (r.exported ? `, export ${r.exported}` : ''));
          rows.push({ round, engine, photo: photo.key, page: pg.key, load: l, ...r });
        }
      }
    }
  }
  const out = [];
  out.push(`BEFORE = ${pages[0].label}, AFTER = ${pages[1].label}; ${a.rounds} rounds in turns; ` +
    `${os.cpus().length} cores; ${new Date().toISOString().slice(0, 10)}`);
  for (const photo of photos) {
    out.push('', `${photo.w} × ${photo.h} ${photo.file.split('.').pop().toUpperCase()} (${(photo.bytes / 1e6).toFixed(1)} MB):`, '',
      '| engine | page | round | longest probe wait | PSS peak growth | PSS growth once open | open | preview | export | load (1/5/15 min) |',
      '|---|---|---|---|---|---|---|---|---|---|');
    for (const r of rows.filter((x) => x.photo === photo.key)) {
      out.push(`| ${r.engine} | ${r.page.toUpperCase()} | ${r.round + 1} | ${(r.probe / 1000).toFixed(2)} s | +${GiB(r.peak)} GiB | ` +
        `+${GiB(r.after)} GiB | ${(r.open / 1000).toFixed(1)} s | ${r.preview} | ${r.exported || '–'} | ${r.load} |`);
    }
  }
  console.log(out.join('\n'));
}

if (require.main === module) main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
