'use strict';
// Video export in real time: the saved files (ffprobe), their sound, a change of filter while recording,
// and the page's state during and after.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness.js');
const kit = require('./export-kit.js');

let h;
let fx;
before(async () => {
  fx = kit.fixtures([]);
  h = await launch();
});
after(async () => {
  await h.close();
  fs.rmSync(fx, { recursive: true, force: true });
});

// The studio with a video opened and its clock running again.
async function studioWithVideo(cfg = {}, file = 'clip.mp4') {
  const s = await kit.openStudio(h, cfg);
  await kit.openFile(s.page, path.join(fx, file));
  await s.page.clock.resume();
  await s.page.waitForFunction(() => window.__v.length && !window.__v[0].paused);
  return s;
}

const goClick = (page) => page.evaluate(() => document.getElementById('go').click());

async function exportVideo(page, { during } = {}) {
  const dl = page.waitForEvent('download', { timeout: 90000 });
  await goClick(page);
  if (during) await during();
  const d = await dl;
  const file = path.join(fx, 'out-' + Date.now() + '-' + d.suggestedFilename());
  await d.saveAs(file);
  await page.waitForFunction(() => !document.getElementById('go').disabled);
  return { name: d.suggestedFilename(), file };
}

// What the user sees of the page, and the state of the video behind it.
const pageState = (page) => page.evaluate(() => {
  const v = window.__v[0];
  return {
    status: document.getElementById('st').className + ' | ' + document.getElementById('st').textContent,
    bar: !document.getElementById('progWrap').hidden, play: document.getElementById('play').textContent,
    go: document.getElementById('go').disabled, muted: v.muted, loop: v.loop, paused: v.paused,
  };
});

test('a video export saves a playable MP4 with the filtered picture and the video\'s sound, twice', async () => {
  const { ctx, page, errors } = await studioWithVideo();
  await kit.pick(page, 'Blue Flare', 100);
  assert.equal(await page.textContent('#go'), 'Video exportieren');
  const seen = [];
  for (let round = 1; round <= 2; round++) {
    const out = await exportVideo(page, {
      during: async () => {
        await page.waitForFunction(() => document.getElementById('st').textContent === 'Export läuft in Echtzeit …');
        const s = await pageState(page);
        seen.push(s);
        await page.waitForFunction(() => parseFloat(document.getElementById('prog').style.width) > 20);
      },
    });
    assert.equal(out.name, 'clip_Vellor-Filters_Blue-Flare.mp4');
    const p = kit.probe(out.file);
    assert.deepEqual(p, { format: 'mov,mp4,m4a,3gp,3g2,mj2', video: 'h264', width: 320, height: 180, audio: p.audio });
    assert.ok(['aac', 'opus'].includes(p.audio), `round ${round}: sound stream ${p.audio}`);
    const secs = kit.seconds(out.file);
    assert.ok(Math.abs(secs - 2) < 0.5, `round ${round}: the file lasts ${secs} s for a 2 s clip`);
    const vol = kit.meanVolume(out.file);
    assert.ok(vol > -40, `round ${round}: the tone is in the file (${vol} dB)`);
    assert.ok(kit.frameCount(out.file) >= 4, 'the picture moves on');
    const blob = await page.evaluate(() => window.__blobs.filter((b) => b.type.startsWith('video/')).pop());
    assert.equal(blob.type, 'video/mp4');
    assert.deepEqual(await pageState(page), {
      status: 'st ok | Gespeichert: clip_Vellor-Filters_Blue-Flare.mp4', bar: false, play: 'Pause', go: false,
      muted: true, loop: true, paused: false,
    });
  }
  for (const s of seen) {
    assert.deepEqual(s, { status: 'st | Export läuft in Echtzeit …', bar: true, play: 'Pause', go: true,
      muted: false, loop: false, paused: false });
  }
  const rec = await page.evaluate(() => window.__rec);
  assert.equal(rec.length, 2);
  for (const r of rec) {
    assert.equal(r.mimeType, 'video/mp4;codecs=avc1', 'the first format this browser can record');
    assert.equal(r.bps, 24000000);
    assert.equal(r.audio, 1, 'the sound track goes into the recording');
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a paused video is exported from its start and plays again afterwards, muted and looping', async () => {
  const { ctx, page } = await studioWithVideo({ recorder: 'webm' });
  await page.evaluate(() => { window.__v[0].currentTime = 1.5; document.getElementById('play').click(); });
  assert.equal(await page.textContent('#play'), 'Abspielen');
  await kit.pick(page, 'Original', 100);
  // change the filter half way: the file shows it from then on and carries its name
  const out = await exportVideo(page, {
    during: async () => {
      await page.waitForFunction(() => window.__v[0].currentTime > 1.0 && !window.__v[0].paused);
      await kit.pick(page, 'Variable ND', 100);
    },
  });
  assert.equal(out.name, 'clip_Vellor-Filters_Variable-ND.webm');
  const p = kit.probe(out.file);
  assert.deepEqual(p, { format: 'matroska,webm', video: 'vp9', width: 320, height: 180, audio: 'opus' });
  const secs = kit.seconds(out.file);
  assert.ok(Math.abs(secs - 2) < 0.5, `the file lasts ${secs} s for a 2 s clip, from its start`);
  const means = kit.frameMeans(out.file);
  const early = means[0];
  const late = means[means.length - 1];
  assert.ok(early[0] > 95 && early[2] > 95, `unfiltered at first: ${early}`);
  assert.ok(late[0] < 70 && late[2] < 70, `Variable ND at the end: ${late}`);
  const blob = await page.evaluate(() => window.__blobs.filter((b) => b.type.startsWith('video/')).pop());
  assert.equal(blob.type, 'video/webm');
  const s = await pageState(page);
  assert.deepEqual([s.play, s.muted, s.loop, s.paused, s.bar], ['Pause', true, true, false, false]);
  await ctx.close();
});

test('sound that never starts: the export still ends, with the picture and without the sound', async () => {
  const { ctx, page } = await studioWithVideo({ stuckAudio: true });
  const out = await exportVideo(page);
  assert.equal(out.name, 'clip_Vellor-Filters_Starburst.mp4');
  const p = kit.probe(out.file);
  assert.deepEqual([p.video, p.width, p.height, p.audio], ['h264', 320, 180, null]);
  assert.ok(Math.abs(kit.seconds(out.file) - 2) < 0.5);
  assert.deepEqual(await kit.statusOf(page), { cls: 'st ok', text: 'Gespeichert: ' + out.name });
  await ctx.close();
});
