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
