'use strict';
// A save that fails is told in the studio's status line, with the reason, and leaves nothing behind; a
// file saved under another name than the one asked for shows the name it has on disk.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');

const skip = h.skipReason() || false;
const isRoot = process.getuid && process.getuid() === 0;
const sessions = [];
after(async () => {
  for (const s of sessions) await s.close();
});

async function session(opts) {
  const s = await h.studioSession(opts);
  sessions.push(s);
  await h.waitFor(() => s.page.evaluate('document.querySelectorAll("#filters .fl").length === 31'), 'the filter grid');
  return s;
}

// Clears the status line, exports, and returns the status once the host has told the page how the save
// ended: an error, or a success whose text is `done` (a check on the text).
async function exportAndWait(page, done = () => false) {
  await page.evaluate(`(() => { const st = document.getElementById('st'); st.className = 'st'; st.textContent = '';
    document.getElementById('go').click(); })()`);
  return h.waitFor(async () => {
    const st = await page.evaluate(`(() => { const st = document.getElementById('st');
      return { kind: st.className, text: st.textContent }; })()`);
    return (st.kind === 'st er' || (st.kind === 'st ok' && done(st.text))) && st;
  }, 'the outcome of the save', { limitMs: 120000 });
}

const list = (dir) => (fs.existsSync(dir) && fs.statSync(dir).isDirectory() ? fs.readdirSync(dir).sort() : []);
const pngSize = (file) => {
  const png = PNG.sync.read(fs.readFileSync(file));
  return [png.width, png.height];
};
const NAME = 'Beispielbild_Vellor-Filters_Original.png';

test('a save into a download folder that is a file, a dangling link or a full disk is told, and leaves nothing', { skip }, async (t) => {
  const s = await session();
  const { page, home } = s;
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click()`);
  const downloads = path.join(home, 'Downloads');
  const cases = [
    ['a plain file', () => fs.writeFileSync(downloads, 'no folder'),
      `Nicht gespeichert: ${NAME} – Der Download-Ordner ${downloads} ist kein Ordner.`],
    ['a dangling link', () => fs.symlinkSync(path.join(home, 'gone'), downloads),
      `Nicht gespeichert: ${NAME} – Der Download-Ordner ${downloads} ist nicht vorhanden.`],
  ];
  for (const [what, make, expected] of cases) {
    make();
    const st = await exportAndWait(page);
    assert.deepEqual(st, { kind: 'st er', text: expected }, what);
    assert.ok(!fs.existsSync(path.join(home, 'gone')), 'nothing is made where a link points');
    fs.rmSync(downloads);
  }

  // A full disk: the engine has written part of the file when the space runs out.
  fs.mkdirSync(downloads);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', downloads], { stdio: 'ignore' });
  } catch (e) {
    t.skip('this machine refuses to mount a small tmpfs as the download folder (needs root): ' + e.message);
    return;
  }
  try {
    const st = await exportAndWait(page);
    assert.deepEqual(st, { kind: 'st er', text: `Nicht gespeichert: ${NAME} – Auf dem Laufwerk ist nicht genug Platz.` });
    // neither the claimed name nor the engine's "<name>.download" is left
    await h.waitFor(() => list(downloads).length === 0, 'an empty download folder', { limitMs: 10000 })
      .catch(() => assert.deepEqual(list(downloads), []));

    // The cause gone, the next export saves as ever.
    execFileSync('mount', ['-o', 'remount,size=64m', downloads]);
    const ok = await exportAndWait(page, (text) => text === 'Gespeichert: ' + NAME);
    assert.deepEqual(ok, { kind: 'st ok', text: 'Gespeichert: ' + NAME });
    const file = path.join(downloads, NAME);
    await h.waitFor(() => { try { return pngSize(file); } catch { return null; } }, 'a whole PNG');
    assert.deepEqual(pngSize(file), [1600, 1000]);
    assert.deepEqual(list(downloads), [NAME]);
  } finally {
    execFileSync('umount', [downloads]);
  }
});

test('two exports of one name onto a disk with room for one: the first is whole, the failure names the second\'s own file', { skip }, async (t) => {
  const s = await session();
  const { page, home } = s;
  const downloads = path.join(home, 'Downloads');
  const first = 'zweimal_Vellor-Filters_Starburst.png';
  const second = 'zweimal_Vellor-Filters_Starburst (1).png';
  await h.dropPhoto(page, { name: 'zweimal.png', width: 400, height: 300, color: '#2850c8' });
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Starburst').click()`);
  // One export into the ordinary folder tells how much room one file takes.
  await exportAndWait(page, (text) => text === 'Gespeichert: ' + first);
  const whole = (file) => h.waitFor(() => { try { return pngSize(file); } catch { return null; } }, 'a whole PNG');
  assert.deepEqual(await whole(path.join(downloads, first)), [400, 300]);
  // Room counts in whole pages of 4096 bytes: one file's pages and half as many again.
  const pages = Math.ceil(fs.statSync(path.join(downloads, first)).size / 4096);
  const room = (pages + Math.floor(pages / 2)) * 4096;
  fs.rmSync(path.join(downloads, first));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${room}`, 'tmpfs', downloads], { stdio: 'ignore' });
  } catch (e) {
    t.skip('this machine refuses to mount a small tmpfs as the download folder (needs root): ' + e.message);
    return;
  }
  try {
    // The second click as soon as the button takes it again.
    await page.evaluate(`new Promise((done) => {
      const st = document.getElementById('st'), go = document.getElementById('go');
      st.className = 'st'; st.textContent = '';
      go.click();
      const mo = new MutationObserver(() => { if (!go.disabled) { mo.disconnect(); go.click(); done(true); } });
      mo.observe(go, { attributes: true, attributeFilter: ['disabled'] });
    })`);
    const st = await h.waitFor(() => page.evaluate(`(() => { const st = document.getElementById('st');
      return st.className === 'st er' && { kind: st.className, text: st.textContent }; })()`), 'the failure', { limitMs: 120000 });
    // the file that failed is the second, numbered beside the first: never the first's name
    assert.deepEqual(st, { kind: 'st er', text: `Nicht gespeichert: ${second} – Auf dem Laufwerk ist nicht genug Platz.` });
    assert.deepEqual(await whole(path.join(downloads, first)), [400, 300]);
    await h.waitFor(() => list(downloads).length === 1, 'only the first file', { limitMs: 10000 })
      .catch(() => assert.deepEqual(list(downloads), [first]));
    assert.deepEqual(list(downloads), [first]);
    // the first file's report, whenever it comes, leaves the failure standing
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await page.evaluate("document.getElementById('st').textContent"), st.text);
  } finally {
    execFileSync('umount', [downloads]);
  }
});

test('names with control characters or direction marks are saved cleaned, and the status shows the name on disk', { skip }, async () => {
  const s = await session();
  const { page, home } = s;
  const downloads = path.join(home, 'Downloads');
  const cases = [
    ['Urlaub\nam See.png', 'Urlaub_am See_Vellor-Filters_Original.png'],
    ['Bild\u202Egnp.exe.png', 'Bild_gnp.exe_Vellor-Filters_Original.png'],
    ['Urlaub\nam See.png', 'Urlaub_am See_Vellor-Filters_Original (1).png'],  // numbered beside the first
  ];
  await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click()`);
  for (const [photo, onDisk] of cases) {
    await h.dropPhoto(page, { name: photo, width: 120, height: 80, color: '#2850c8' });
    const st = await exportAndWait(page, (text) => text === 'Gespeichert: ' + onDisk);
    assert.deepEqual(st, { kind: 'st ok', text: 'Gespeichert: ' + onDisk }, JSON.stringify(photo));
    await h.waitFor(() => { try { return pngSize(path.join(downloads, onDisk)); } catch { return null; } }, onDisk);
    assert.deepEqual(pngSize(path.join(downloads, onDisk)), [120, 80]);
  }
  assert.deepEqual(list(downloads), cases.map((c) => c[1]).sort());
});

test('a download folder this user may not write is told, and nothing is written', { skip }, async () => {
  // Root writes anywhere: the program runs without that override, as an ordinary user would.
  const wrap = isRoot ? ['setpriv', '--bounding-set=-dac_override,-dac_read_search', '--inh-caps=-all'] : [];
  const s = await session({ wrap });
  const { page, home } = s;
  const downloads = path.join(home, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  fs.chmodSync(downloads, 0o555);
  try {
    await page.evaluate(`[...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Original').click()`);
    const st = await exportAndWait(page);
    assert.deepEqual(st, { kind: 'st er',
      text: `Nicht gespeichert: ${NAME} – Der Download-Ordner ${downloads} darf nicht beschrieben werden.` });
    assert.deepEqual(list(downloads), []);
  } finally {
    fs.chmodSync(downloads, 0o755);
  }
});
