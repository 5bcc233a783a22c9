'use strict';
// What the video export hands the recorder (bitrate, size), and how it ends when it cannot record: no
// recorder, an empty recording, a refused format, a video paused or replaced while it records.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const kit = require('./export-kit.js');

const SIZES = ['1920x1080', '2000x2000', '2560x1600', '3840x2160', '7680x4320'];
const env = kit.videoTests(SIZES);
const { goClick, pageState } = kit;

test('bitrate and size: 24 Mbit/s up to 4,000,000 pixels, 60 above; never larger than 3840', async () => {
  const rows = [
    ['1920x1080', '1920x1080', 24000000],
    ['2000x2000', '2000x2000', 24000000],
    ['2560x1600', '2560x1600', 60000000],
    ['3840x2160', '3840x2160', 60000000],
    ['7680x4320', '3840x2160', 60000000],
  ];
  const { ctx, page } = await kit.openStudio(env.h);
  await kit.pick(page, 'Original', 100);
  await page.clock.resume();
  for (const [src, size, bps] of rows) {
    await kit.openFile(page, path.join(env.fx, `size-${src}.mp4`));
    const n = await page.evaluate(() => window.__rec.length);
    await goClick(page);
    await page.waitForFunction((k) => window.__rec.length > k, n);
    // the recording runs: read the canvas size it captures, then stop it with the play button
    await page.waitForFunction(() => document.getElementById('st').textContent === 'Export läuft in Echtzeit …',
      null, { timeout: 60000 });
    const r = await page.evaluate(() => {
      const g = document.getElementById('gl');
      const seen = { running: document.getElementById('st').textContent, size: g.width + 'x' + g.height,
        bps: window.__rec[window.__rec.length - 1].bps };
      document.getElementById('play').click();
      return seen;
    });
    assert.deepEqual(r, { running: 'Export läuft in Echtzeit …', size, bps }, src);
    await page.waitForFunction(() => !document.getElementById('go').disabled, null, { timeout: 60000 });
    const st = await kit.statusOf(page);
    assert.deepEqual(st, { cls: 'st er', text: 'Export hat nicht geklappt: Error: Das Video wurde während des Exports angehalten.' });
  }
  await ctx.close();
});

test('no recorder at all: the German message, and nothing else changes', async () => {
  const { ctx, page } = await env.studioWithVideo({ recorder: 'none' });
  const calls0 = await page.evaluate(() => ({ ...window.__calls }));
  const downloads = [];
  page.on('download', (d) => downloads.push(d));
  await goClick(page);
  await page.waitForFunction(() => document.getElementById('st').textContent !== '');
  assert.deepEqual(await kit.statusOf(page), { cls: 'st er',
    text: 'Video-Export geht in diesem Browser nicht. Bitte Safari oder Chrome nutzen.' });
  const s = await pageState(page);
  assert.deepEqual(s, { status: s.status, bar: false, play: 'Pause', go: false, muted: true, loop: true, paused: false });
  assert.deepEqual(await page.evaluate(() => window.__calls), calls0, 'the video was neither paused nor sought');
  assert.deepEqual(downloads, []);
  await ctx.close();
});

test('failures end the export with the error text, save nothing and leave the page usable', async () => {
  const cases = [
    { name: 'a recorder that delivers only empty blocks', cfg: { recorder: 'empty' },
      text: 'Export hat nicht geklappt: Error: Die Aufnahme enthält keine Daten.', paused: false },
    { name: 'a recorder that claims every format and refuses the first', cfg: { recorder: 'all' },
      text: /^Export hat nicht geklappt: NotSupportedError: /, paused: false },
    { name: 'the video paused during the recording', cfg: {}, pause: true,
      text: 'Export hat nicht geklappt: Error: Das Video wurde während des Exports angehalten.', paused: true },
    // the longer clip leaves the picture time to load before the recording could end by itself
    { name: 'another file opened during the recording', cfg: {}, open: 'holiday.jpg', clip: 'long.mp4',
      text: 'Export hat nicht geklappt: Error: Während des Exports wurde eine andere Datei geöffnet.', paused: true },
    // while the export seeks the clip to its start and waits for its first frame: no recorder is started
    { name: 'another file opened before the recording starts', cfg: {}, open: 'holiday.jpg', clip: 'late.webm',
      preparing: true, recorders: 0,
      text: 'Export hat nicht geklappt: Error: Während des Exports wurde eine andere Datei geöffnet.', paused: true },
  ];
  for (const c of cases) {
    const { ctx, page } = await env.studioWithVideo(c.cfg, c.clip);
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    if (c.pause) await kit.whenExportRuns(page, 'pause');
    if (c.open) await kit.whenExportRuns(page, 'open', path.join(env.fx, c.open), c.preparing);
    await goClick(page);
    if (c.open) {
      await page.waitForFunction((n) => document.getElementById('badge').textContent.startsWith(n + ' · '), c.open,
        { timeout: 60000 });
    }
    await page.waitForFunction(() => document.getElementById('st').classList.contains('er'), null, { timeout: 90000 })
      .catch((e) => { throw new Error(`${c.name}: no error shown (${e.message})`); });
    await page.waitForFunction(() => !document.getElementById('go').disabled);
    const st = await kit.statusOf(page);
    assert.equal(st.cls, 'st er', c.name);
    if (c.text instanceof RegExp) assert.match(st.text, c.text, c.name);
    else assert.equal(st.text, c.text, c.name);
    const s = await page.evaluate(() => {
      const v = window.__v[0];
      return { bar: !document.getElementById('progWrap').hidden, muted: v.muted, loop: v.loop, paused: v.paused };
    });
    assert.deepEqual(s, { bar: false, muted: true, loop: true, paused: c.paused }, c.name);
    // every recorder that was started has been stopped
    await page.waitForFunction(() => window.__rec.every((r) => !r.started || r.stopped));
    if (c.recorders !== undefined) assert.equal(await page.evaluate(() => window.__rec.length), c.recorders, c.name);
    assert.deepEqual(downloads, [], c.name + ': nothing saved');
    await ctx.close();
  }
});

// The seek bar moved to 80 % while an export runs: the recording would skip the stretch between, so the export
// ends with a message that says what happened, saves nothing, and the video plays on from where it was moved;
// the next export of the same clip is whole. Moved once the recording has passed 2.5 s, and while the export
// is still preparing (the video sought to its start, the recorder starting).
test('the video moved with the seek bar during an export: its own message, nothing saved, the page usable', async () => {
  const MOVED = 'Export hat nicht geklappt: Error: Die Position im Video wurde während des Exports geändert.';
  for (const when of ['recording', 'preparing']) {
    const { ctx, page, errors } = await env.studioWithVideo({}, 'long.mp4');
    await kit.pick(page, 'Original', 100);
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    // In the page itself, in the task where it happens: the move, and what the page shows when the error appears.
    await page.evaluate((w) => {
      const v = window.__v[0];
      const st = document.getElementById('st');
      const bar = document.getElementById('progWrap');
      const move = () => {
        window.__movedAt = v.currentTime;
        const s = document.getElementById('seek');
        s.value = '800';
        s.dispatchEvent(new Event('input', { bubbles: true }));
      };
      const mo = new MutationObserver(() => {
        if (window.__movedAt === undefined) {
          if (w === 'preparing' && !bar.hidden && st.textContent === '') move();
          return;
        }
        if (!st.classList.contains('er')) return;
        mo.disconnect();
        window.__after = { text: st.textContent, bar: !bar.hidden, muted: v.muted, loop: v.loop, paused: v.paused,
          at: v.currentTime, play: document.getElementById('play').textContent };
      });
      mo.observe(st, { childList: true, characterData: true, subtree: true });
      mo.observe(bar, { attributes: true });
      window.__drawsAfter = 0;
      const draw = WebGLRenderingContext.prototype.drawArrays;
      WebGLRenderingContext.prototype.drawArrays = function (...x) {
        if (window.__after) window.__drawsAfter++;
        return draw.apply(this, x);
      };
      if (w === 'recording') {
        const at = () => {
          if (v.currentTime <= 2.5 || st.textContent !== 'Export läuft in Echtzeit …') return;
          v.removeEventListener('timeupdate', at);
          move();
        };
        v.addEventListener('timeupdate', at);
      }
    }, when);
    await goClick(page);
    await page.waitForFunction(() => window.__after && !document.getElementById('go').disabled, null, { timeout: 90000 });
    const a = await page.evaluate(() => ({ ...window.__after, movedAt: window.__movedAt }));
    if (when === 'recording') assert.ok(a.movedAt > 2.5 && a.movedAt < 6.4, `${when}: moved at ${a.movedAt} s`);
    assert.ok(a.at >= 6.3 && a.at < 8, `${when}: the video stands where it was moved (${a.at} s)`);
    assert.deepEqual({ ...a, at: 0, movedAt: 0 },
      { text: MOVED, bar: false, muted: true, loop: true, paused: false, at: 0, movedAt: 0, play: 'Pause' }, when);
    assert.equal((await kit.statusOf(page)).cls, 'st er');
    await page.waitForFunction(() => window.__rec.every((r) => !r.started || r.stopped));
    assert.deepEqual(downloads, [], `${when}: nothing saved`);
    // The preview draws the playing video again.
    await page.waitForFunction(() => window.__drawsAfter >= 3, null, { timeout: 60000 });

    // The next export of the same clip runs through and is saved whole.
    const dl = page.waitForEvent('download', { timeout: 120000 });
    await goClick(page);
    const d = await dl;
    const file = path.join(env.fx, `out-moved-${when}.mp4`);
    await d.saveAs(file);
    await page.waitForFunction(() => !document.getElementById('go').disabled);
    assert.equal(d.suggestedFilename(), 'long_Vellor-Filters_Original.mp4');
    const st = await kit.statusOf(page);
    assert.equal(st.cls, 'st ok');
    assert.ok(st.text.startsWith('Gespeichert: long_Vellor-Filters_Original.mp4'), st.text);
    const secs = kit.seconds(file);
    assert.ok(secs > 6, `${when}: the next file lasts ${secs} s of 8`);
    assert.deepEqual(downloads.length, 1);
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});
