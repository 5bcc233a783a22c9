'use strict';
// Files named with umlauts, "ß", emoji and right-to-left letters open and export under their own names in
// the window whatever locale the program was started with: none, "C", one that is not installed, C.UTF-8.
// The program and the engine's processes then run in a UTF-8 locale.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');

const skip = h.skipReason() || false;

// The locales installed here, as `locale -a` spells them, and a German one that is not.
const installed = new Set(execFileSync('locale', ['-a'], { encoding: 'utf8' }).split('\n').filter(Boolean));
const isInstalled = (name) => installed.has(name) || installed.has(name.replace(/\.UTF-8/i, '.utf8'));
const missing = ['de_DE.UTF-8', 'de_AT.UTF-8', 'de_CH.UTF-8', 'xx_XX.UTF-8'].find((n) => !isInstalled(n));

const W = 64, H = 48;
const PLAIN = 'Ärger.png';
// "ß", an emoji outside the first plane (a surrogate pair in the page) and Hebrew, written right to left.
const MIXED = 'Grüße 🌊 מכתב.png';

let display, fixtures;

before(() => {
  if (skip) return;
  fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'vellor-locale-'));
  const png = new PNG({ width: W, height: H });
  for (let i = 0; i < W * H; i++) png.data.set([0x28, 0x50, 0xc8, 0xff], i * 4);
  for (const name of [PLAIN, MIXED]) fs.writeFileSync(path.join(fixtures, name), PNG.sync.write(png));
});

after(async () => {
  if (display) await display.close();
  if (fixtures) fs.rmSync(fixtures, { recursive: true, force: true });
});

// A folder with de_DE.UTF-8 and de_DE.ISO-8859-1 built from the C library's sources, for LOCPATH.
let german;
function germanLocales() {
  if (!german) {
    german = path.join(fixtures, 'locales');
    fs.mkdirSync(german);
    for (const charmap of ['UTF-8', 'ISO-8859-1'])
      execFileSync('localedef', ['-i', 'de_DE', '-f', charmap, path.join(german, `de_DE.${charmap}`)], { stdio: 'ignore' });
  }
  return german;
}

// The locale variables a process started with, from /proc.
function localeOf(pid) {
  const vars = {};
  for (const entry of fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')) {
    const eq = entry.indexOf('=');
    if (eq > 0 && h.LOCALE_VARS.includes(entry.slice(0, eq))) vars[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return vars;
}

// What LC_CTYPE resolves to in the C library, from those variables.
const ctypeOf = (v) => v.LC_ALL || v.LC_CTYPE || v.LANG || 'C';

// Every process below `pid` (the engine's helpers).
function descendants(pid) {
  const parent = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'latin1');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, ppid] of parent) if (ppid === p) (out.push(child), walk(child));
  };
  walk(pid);
  return out;
}

// Clicks the export button for real; it sits below the fold of a 1280 x 800 screen.
async function clickExport(page) {
  const box = await h.waitFor(() => page.evaluate(`(() => { const b = document.getElementById('go');
    if (!b || b.disabled) return null; b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`), 'the export button');
  for (const type of ['mousePressed', 'mouseReleased'])
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
}

const state = (page) => page.evaluate(`(() => { const st = document.getElementById('st');
  return { badge: document.getElementById('badge').textContent, st: st.textContent, cls: st.className }; })()`);

// Waits until the studio shows `name` or reports an error, and asserts that it shows it.
async function shown(page, name) {
  const want = `${name} · ${W}×${H}`;
  await h.waitFor(async () => {
    const s = await state(page);
    return s.badge === want || /\ber\b/.test(s.cls);
  }, `${name} to open`, { limitMs: 30000 }).catch(() => {});
  const s = await state(page);
  assert.equal(s.badge, want, `the badge after opening ${name} (status "${s.st}")`);
  assert.doesNotMatch(s.cls, /\ber\b/, s.st);
}

// Chooses `name` in the open button's file input as a user does.
async function choose(page, name) {
  await page.send('DOM.enable');
  const doc = await page.send('DOM.getDocument');
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: '#file' });
  await page.send('DOM.setFileInputFiles', { nodeId, files: [path.join(fixtures, name)] });
  await shown(page, name);
}

// Drops the file `name` on the viewer as from the desktop: the engine's own drag and drop, with the path.
async function drop(page, name) {
  const at = await page.evaluate(`(() => { const r = document.getElementById('viewer').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  const data = { items: [], files: [path.join(fixtures, name)], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await page.send('Input.dispatchDragEvent', { type, x: at.x, y: at.y, data });
  await shown(page, name);
}

// Exports under Starburst and returns the saved PNG, found by its exact name.
async function exportAs(page, home, expected) {
  await clickExport(page);
  const file = path.join(home, 'Downloads', expected);
  const png = await h.waitFor(() => {
    if (!fs.existsSync(file)) return null;
    return PNG.sync.read(fs.readFileSync(file));  // throws while incomplete
  }, `the export ${expected}`, { limitMs: 120000 });
  await h.waitFor(async () => (await state(page)).st === `Gespeichert: ${expected}`, 'the status to name the file');
  return png;
}

// Each start: the locale variables it gets (nothing else of this machine's), how it opens which names
// (chosen in the file input, or dropped), and what LC_CTYPE the program and the engine's processes then
// run in.
const runs = [
  { label: 'no locale variable at all', vars: {}, opens: [[choose, PLAIN], [choose, MIXED], [drop, PLAIN]], ctype: 'C.UTF-8' },
  { label: 'LANG=C', vars: { LANG: 'C' }, opens: [[choose, PLAIN], [drop, MIXED]], ctype: 'C.UTF-8' },
  { label: `LANG=${missing}, not installed`, vars: { LANG: missing, LANGUAGE: 'de' },
    opens: [[choose, PLAIN], [choose, MIXED], [drop, PLAIN]], ctype: 'C.UTF-8' },
  { label: 'LC_ALL=C over LANG=C.UTF-8', vars: { LANG: 'C.UTF-8', LC_ALL: 'C' }, opens: [[choose, PLAIN], [drop, MIXED]], ctype: 'C.UTF-8' },
  // the user's language kept in its UTF-8 form: both German locales built here, found through LOCPATH
  { label: 'LANG=de_DE.ISO-8859-1 with de_DE.UTF-8 installed', vars: { LANG: 'de_DE.ISO-8859-1' }, germanLocales: true,
    opens: [[choose, MIXED], [drop, PLAIN]], ctype: 'de_DE.UTF-8' },
  // already fine: left as it is
  { label: 'LANG=C.UTF-8', vars: { LANG: 'C.UTF-8' }, opens: [[choose, PLAIN], [choose, MIXED], [drop, PLAIN]], ctype: 'C.UTF-8',
    unchanged: true },
];

const noGermanSources = !fs.existsSync('/usr/share/i18n/locales/de_DE') && 'the C library\'s locale sources are not installed (run make deps)';

for (const run of runs) {
  test(`with ${run.label}, names with umlauts open and export under their own names, chosen or dropped`,
    { skip: skip || (run.germanLocales && noGermanSources) || false }, async () => {
    display = display || (await h.startDisplay());
    const home = h.tempHome();
    const extra = run.germanLocales ? { LOCPATH: germanLocales() } : {};
    const host = await h.launchHost({ display: display.display, home, env: { ...h.localeEnv(run.vars), ...extra } });
    let page;
    try {
      // The program got exactly these variables: none of this machine's masks them.
      assert.deepEqual(localeOf(host.proc.pid), run.vars);
      page = await host.page();
      await h.waitFor(() => page.evaluate('document.readyState === "complete" && document.querySelectorAll("#filters .fl").length === 31'),
        'the studio to load');
      await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Starburst').click()`);
      const saved = new Map();
      for (const [open, name] of run.opens) {
        await open(page, name);
        // A name saved before in this run is numbered beside the first.
        const n = saved.get(name) || 0;
        saved.set(name, n + 1);
        const png = await exportAs(page, home, name.replace(/\.png$/, '') + '_Vellor-Filters_Starburst' + (n ? ` (${n})` : '') + '.png');
        assert.deepEqual([png.width, png.height], [W, H]);
      }
      // The engine's processes, started from the program's environment, run in UTF-8 as well; the
      // user's LANGUAGE stays.
      const helpers = descendants(host.proc.pid);
      assert.ok(helpers.length >= 2, `the engine's processes: ${helpers}`);
      for (const pid of helpers) {
        let vars;
        try {
          vars = localeOf(pid);
        } catch {
          continue;  // ended meanwhile
        }
        assert.equal(ctypeOf(vars), run.ctype, `process ${pid}: ${JSON.stringify(vars)}`);
        assert.equal(vars.LANGUAGE, run.vars.LANGUAGE);
        if (run.unchanged) assert.deepEqual(vars, run.vars);
      }
      const chosen = /^vellor-testhost: locale (.*)$/gm;
      assert.deepEqual([...host.stderr().matchAll(chosen)].map((m) => m[1]), run.unchanged ? [] : [`LC_ALL=${run.ctype}`]);
    } finally {
      if (page) page.close();
      await host.kill();
    }
  });
}

// `make run` starts the shipped program through tools/run.sh: it gets the same locale, and closes as before.
test('the shipped program started by tools/run.sh with LANG=C runs its engine in C.UTF-8', { skip }, async () => {
  display = display || (await h.startDisplay());
  // run.sh takes the build folder as its one argument and starts the program in it, so the folder goes in
  // where launchHost puts the program; it starts no debugging port.
  const runSh = path.join(__dirname, '..', '..', 'tools', 'run.sh');
  const host = await h.launchHost({ display: display.display, home: h.tempHome(), devtools: false, wrap: [runSh],
    program: h.BUILD, env: h.localeEnv({ LANG: 'C' }) });
  try {
    const win = await h.waitFor(() => h.findWindow(display.display), 'the window');
    // run.sh has replaced itself with the program.
    assert.equal(fs.readlinkSync(`/proc/${host.proc.pid}/exe`), h.PROGRAM);
    assert.deepEqual(localeOf(host.proc.pid), { LANG: 'C' });
    const helpers = await h.waitFor(() => {
      const pids = descendants(host.proc.pid);
      return pids.length >= 2 && pids;
    }, 'the engine\'s processes');
    for (const pid of helpers) {
      let vars;
      try {
        vars = localeOf(pid);
      } catch {
        continue;
      }
      assert.deepEqual(vars, { LANG: 'C', LC_ALL: 'C.UTF-8' }, `process ${pid}`);
    }
    assert.deepEqual(await host.closeWindow(win), { code: 0, signal: null });
  } finally {
    await host.kill();
  }
});
