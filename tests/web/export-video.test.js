'use strict';
// Video export in real time: the saved files (ffprobe), their sound, a change of filter while recording,
// and the page's state during and after.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const kit = require('./export-kit.js');
const { STUDIO } = require('./harness.js');

const env = kit.videoTests();
const { goClick, pageState } = kit;

async function exportVideo(page) {
  const dl = page.waitForEvent('download', { timeout: 90000 });
  await goClick(page);
  const d = await dl;
  // the suggested name may be as long as a name can be
  const file = path.join(env.fx, 'out-' + Date.now() + path.extname(d.suggestedFilename()));
  await d.saveAs(file);
  await page.waitForFunction(() => !document.getElementById('go').disabled);
  return { name: d.suggestedFilename(), file };
}

// The status after a video export: "Gespeichert: " and the name, and a note only when the recording kept too
// little; a file that holds at least half of the clip's frames and 90 % of its length never gets one, and a
// note never names more pictures than the file holds.
async function assertSaved(page, name, file, clipSeconds) {
  const st = await kit.statusOf(page);
  assert.equal(st.cls, 'st ok');
  assert.ok(st.text.startsWith('Gespeichert: ' + name), st.text);
  const rest = st.text.slice(('Gespeichert: ' + name).length);
  const frames = kit.frameCount(file), secs = kit.seconds(file);
  if (frames >= clipSeconds * 30 / 2 && secs >= 0.9 * clipSeconds) {
    assert.equal(rest, '', `${frames} frames in ${secs} s`);
    return;
  }
  if (!rest) return; // the page drew enough; the recorder kept fewer
  const m = /^ – nur (?:\d+,\d von \d+,\d s)?(?:, )?(?:(\d+) von (\d+) Bildern)? – der Rechner war zu langsam für die Echtzeit-Aufnahme$/.exec(rest);
  assert.ok(m, rest);
  if (m[1]) assert.ok(Number(m[1]) >= frames && Number(m[1]) < Number(m[2]) / 2, `${rest}: ${frames} frames in the file`);
}

// The file's length: under `most` seconds, and under 90 % of the clip only where the status line says so. A WebM
// note gives the file's own length; an MP4's can only give what the page drew (its recorder may lose more of
// the start on a busy machine), so a short MP4 may come without one.
async function assertLength(page, file, clipSeconds, most) {
  const secs = kit.seconds(file);
  assert.ok(secs < most, `the file lasts ${secs} s for a ${clipSeconds} s clip`);
  if (secs >= 0.9 * clipSeconds) return;
  const st = (await kit.statusOf(page)).text;
  const m = / – nur (?:(\d+,\d) von \d+,\d s)?.* – der Rechner war zu langsam für die Echtzeit-Aufnahme$/.exec(st);
  if (!file.endsWith('.webm') && !m) return;
  assert.ok(m, `the file lasts ${secs} s for a ${clipSeconds} s clip, and the status says nothing of it: "${st}"`);
  if (file.endsWith('.webm')) assert.ok(m[1] && Math.abs(Number(m[1].replace(',', '.')) - secs) <= 0.051, `${secs} s: "${st}"`);
}

// Notes in the page, in the task where it happens, what the user sees once the export runs and how far its
// bar gets, so no round trip can come too late for the recording.
const watchExport = (page) => page.evaluate(() => {
  const st = document.getElementById('st');
  const prog = document.getElementById('prog');
  window.__running = null;
  window.__far = 0;
  const mo = new MutationObserver(() => {
    if (!window.__running && st.textContent === 'Export läuft in Echtzeit …') {
      const v = window.__v[0];
      window.__running = {
        status: st.className + ' | ' + st.textContent, bar: !document.getElementById('progWrap').hidden,
        play: document.getElementById('play').textContent, go: document.getElementById('go').disabled,
        muted: v.muted, loop: v.loop, paused: v.paused,
      };
    }
    window.__far = Math.max(window.__far, parseFloat(prog.style.width) || 0);
    if (window.__running && /\b(ok|er)\b/.test(st.className)) mo.disconnect();
  });
  mo.observe(st, { childList: true, characterData: true, subtree: true });
  mo.observe(prog, { attributes: true, attributeFilter: ['style'] });
});

test('a video export saves a playable MP4 with the filtered picture and the video\'s sound, twice', async () => {
  // the 8 s clip: its bar moves on even when each frame takes seconds
  const { ctx, page, errors } = await env.studioWithVideo({}, 'long.mp4');
  await kit.pick(page, 'Blue Flare', 100);
  assert.equal(await page.textContent('#go'), 'Video exportieren');
  const seen = [];
  for (let round = 1; round <= 2; round++) {
    await watchExport(page);
    const out = await exportVideo(page);
    const w = await page.evaluate(() => ({ running: window.__running, far: window.__far }));
    seen.push(w.running);
    assert.ok(w.far > 20, `round ${round}: the bar moved on (${w.far} %)`);
    assert.equal(out.name, 'long_Vellor-Filters_Blue-Flare.mp4');
    const p = kit.probe(out.file);
    assert.deepEqual(p, { format: 'mov,mp4,m4a,3gp,3g2,mj2', video: 'h264', width: 320, height: 180, audio: p.audio });
    assert.ok(['aac', 'opus'].includes(p.audio), `round ${round}: sound stream ${p.audio}`);
    // Under load the recorder can start a little before playback (a longer file), and lose more of the start.
    await assertLength(page, out.file, 8, 9.5);
    const vol = kit.meanVolume(out.file);
    assert.ok(vol > -40, `round ${round}: the tone is in the file (${vol} dB)`);
    assert.ok(kit.frameCount(out.file) >= 4, 'the picture moves on');
    const blob = await page.evaluate(() => window.__blobs.filter((b) => b.type.startsWith('video/')).pop());
    assert.equal(blob.type, 'video/mp4');
    const { status, ...state } = await pageState(page);
    assert.deepEqual(state, { bar: false, play: 'Pause', go: false, muted: true, loop: true, paused: false }, status);
    await assertSaved(page, 'long_Vellor-Filters_Blue-Flare.mp4', out.file, 8);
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
  // an 8 s clip: after the change at 1 s there is room for later frames even when each takes seconds
  const { ctx, page } = await env.studioWithVideo({ recorder: 'webm' }, 'long.mp4');
  await page.evaluate(() => { window.__v[0].currentTime = 1.5; document.getElementById('play').click(); });
  assert.equal(await page.textContent('#play'), 'Abspielen');
  await kit.pick(page, 'Original', 100);
  // change the filter once the recording has passed 1 s, in the page itself so no round trip delays it:
  // the file shows it from then on and carries its name
  await page.evaluate(() => {
    const v = window.__v[0];
    const at = () => {
      if (v.paused || v.currentTime <= 1.0) return;
      if (document.getElementById('st').textContent !== 'Export läuft in Echtzeit …') return;
      v.removeEventListener('timeupdate', at);
      window.__switchedAt = v.currentTime;
      [...document.querySelectorAll('#filters .fl')].find((b) => b.textContent === 'Variable ND').click();
    };
    v.addEventListener('timeupdate', at);
  });
  const out = await exportVideo(page);
  assert.equal(out.name, 'long_Vellor-Filters_Variable-ND.webm');
  // At most one draw per frame of the 8 s, 30 fps clip (plus the change of filter, and the WebM recording's
  // first picture, drawn once more to be held before the clip plays), not one per animation frame.
  const drawn = await page.evaluate(() => window.__exportDraws);
  assert.ok(drawn >= 8 && drawn <= 240 + 2 + 1, `${drawn} draws for 240 source frames`);
  const switchedAt = await page.evaluate(() => window.__switchedAt);
  assert.ok(switchedAt > 1.0 && switchedAt < 8, `the filter changed during the recording (at ${switchedAt} s)`);
  const p = kit.probe(out.file);
  assert.deepEqual(p, { format: 'matroska,webm', video: 'vp9', width: 320, height: 180, audio: 'opus' });
  await assertLength(page, out.file, 8, 9.5);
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

test('a video whose name is too long is exported under a name cut in the source\'s part, the filter kept', async () => {
  const long = 'Ü'.repeat(123) + '.mp4';
  fs.copyFileSync(path.join(env.fx, 'clip.mp4'), path.join(env.fx, long));
  const { ctx, page } = await env.studioWithVideo({}, long);
  await kit.pick(page, 'Starburst', 100);
  const out = await exportVideo(page);
  // 238 bytes at most: 104 letters of two bytes and the whole tail
  const name = 'Ü'.repeat(104) + '_Vellor-Filters_Starburst.mp4';
  assert.equal(out.name, name);
  assert.equal(Buffer.byteLength(name), 237);
  const p = kit.probe(out.file);
  assert.deepEqual([p.video, p.width, p.height], ['h264', 320, 180]);
  await assertSaved(page, name, out.file, 2);
  await ctx.close();
});

test('sound that never starts: the export still ends, with the picture and without the sound', async () => {
  const { ctx, page } = await env.studioWithVideo({ stuckAudio: true });
  const out = await exportVideo(page);
  assert.equal(out.name, 'clip_Vellor-Filters_Starburst.mp4');
  const p = kit.probe(out.file);
  assert.deepEqual([p.video, p.width, p.height, p.audio], ['h264', 320, 180, null]);
  await assertLength(page, out.file, 2, 2.5);
  await assertSaved(page, out.name, out.file, 2);
  await ctx.close();
});

test('a video exported at once after opening: no thumbnail in the file, and the thumbnails follow the export', async () => {
  const { ctx, page, errors } = await kit.openStudio(env.h);
  await kit.pick(page, 'Original', 100);
  await page.clock.resume();
  // The click comes in the task that makes the clip the source, so its thumbnails (due 300 ms later, drawn
  // with all 31 filters into the one canvas) fall inside the recording.
  await page.evaluate(() => {
    // The thumbnails copy the renderer's canvas into their own: note each copy made while a recorder records.
    window.__copiesWhileRecording = 0;
    const recs = [];
    const start = MediaRecorder.prototype.start;
    MediaRecorder.prototype.start = function (...a) { recs.push(this); return start.apply(this, a); };
    const copy = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
      if (img && img.id === 'gl' && recs.some((r) => r.state === 'recording')) window.__copiesWhileRecording++;
      return copy.call(this, img, ...rest);
    };
    const badge = document.getElementById('badge');
    const mo = new MutationObserver(() => {
      if (!badge.textContent.startsWith('clip.mp4 · ')) return;
      mo.disconnect();
      window.__clickedAt = performance.now();
      document.getElementById('go').click();
    });
    mo.observe(badge, { childList: true, characterData: true, subtree: true });
  });
  const dl = page.waitForEvent('download', { timeout: 90000 });
  await page.setInputFiles('#file', path.join(env.fx, 'clip.mp4'));
  const d = await dl;
  const file = path.join(env.fx, 'out-' + Date.now() + '-' + d.suggestedFilename());
  await d.saveAs(file);
  await page.waitForFunction(() => !document.getElementById('go').disabled);
  assert.equal(d.suggestedFilename(), 'clip_Vellor-Filters_Original.mp4');
  assert.equal(await page.evaluate(() => window.__copiesWhileRecording), 0, 'thumbnails drawn during the recording');
  // Every frame is the clip unfiltered, cell by cell: red on the left, blue on the right (the middle, where
  // the halves meet and the encoder blurs them, left out). A thumbnail drawn into the recording shows another
  // filter at full strength.
  const frames = kit.frameCells(file);
  // a few pictures, or fewer where the status line says the machine was too slow for more
  const slow = / – der Rechner war zu langsam für die Echtzeit-Aufnahme$/.test((await kit.statusOf(page)).text);
  assert.ok(frames.length >= (slow ? 1 : 4), `${frames.length} frames`);
  frames.forEach((rows, i) => {
    rows.forEach((row, y) => row.forEach(([r, g, b], x) => {
      if (x >= 12 && x < 18) return;
      const ok = x < 12 ? r > 200 && g < 50 && b < 50 : r < 50 && g < 50 && b > 200;
      assert.ok(ok, `frame ${i} of ${frames.length} is not the clip: ${r},${g},${b} at ${x},${y} of 30 x 18`);
    }));
  });
  // The thumbnails waited for the end of the recording and then show the clip ("Original": red | blue).
  const thumb = await page.evaluate(() => {
    const c = document.querySelectorAll('#filters .fl canvas')[0].getContext('2d');
    return [[...c.getImageData(20, 70, 1, 1).data].slice(0, 3), [...c.getImageData(204, 70, 1, 1).data].slice(0, 3)];
  });
  assert.ok(thumb[0][0] > 200 && thumb[0][2] < 50 && thumb[1][0] < 50 && thumb[1][2] > 200, `thumbnail ${thumb}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The studio script's note on a recording that kept much less than the clip, run here on its own.
const html = fs.readFileSync(path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html'), 'utf8');
const shortfall = new Function(/\n  function shortfall\([\s\S]*?\n  \}\n/.exec(html)[0] + '\nreturn shortfall;')();

test('a recording that kept much less than the clip is named with its figures', () => {
  const slow = ' – der Rechner war zu langsam für die Echtzeit-Aufnahme';
  const rows = [
    // file seconds, clip seconds, file frames, clip frames -> what follows the file's name
    [3.35, 6, 10, 180, ' – nur 3,4 von 6,0 s, 10 von 180 Bildern' + slow],
    [5.4, 6, 90, 180, ''], // 90 % of the length and half of the frames are enough
    [5.39, 6, 90, 180, ' – nur 5,4 von 6,0 s' + slow],
    [6.02, 6, 89, 180, ' – nur 89 von 180 Bildern' + slow],
    [3.96, 4, 120, 120, ''],
    [0.5, 2, 1, 60, ' – nur 0,5 von 2,0 s, 1 von 60 Bildern' + slow],
    [1799.5, 3599.96, 1500, 108000, ' – nur 1.799,5 von 3.600,0 s, 1.500 von 108.000 Bildern' + slow],
    [2, NaN, 3, NaN, ''], // a clip of unknown length: nothing to compare with
  ];
  for (const [fileS, clipS, fileF, clipF, want] of rows) {
    assert.equal(shortfall(fileS, clipS, fileF, clipF), want, `${fileS} of ${clipS} s, ${fileF} of ${clipF} frames`);
  }
});

// The studio with a clip (clip.mp4 unless `file`) playing, in real time (no held clock); `busy` ms of work in
// front of every animation frame make the page too slow to draw the clip's frames as they come.
async function realTimeStudio(busy, { file = 'clip.mp4', recorder = 'real' } = {}) {
  const ctx = await env.h.browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await ctx.newPage();
  await page.addInitScript(kit.rig, { recorder });
  if (busy) {
    await page.addInitScript((ms) => {
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => raf((t) => {
        const end = performance.now() + ms;
        while (performance.now() < end) { /* a slow machine */ }
        cb(t);
      });
    }, busy);
  }
  await page.goto(STUDIO, { waitUntil: 'domcontentloaded', timeout: 90000 });
  await page.waitForFunction(() => document.querySelectorAll('#filters .fl').length === 31, null, { timeout: 90000 });
  await kit.openFile(page, path.join(env.fx, file));
  await page.waitForFunction(() => window.__v.length && !window.__v[0].paused, null, { timeout: 60000 });
  return { ctx, page };
}

test('the status line says when the page was too slow for the recording, and only then', async () => {
  const note = /^Gespeichert: clip_Vellor-Filters_Starburst\.mp4 – nur (?:(\d+,\d) von 2,0 s, )?(\d+) von (\d+) Bildern – der Rechner war zu langsam für die Echtzeit-Aufnahme$/;
  for (const busy of [150, 0]) {
    const { ctx, page } = await realTimeStudio(busy);
    const out = await exportVideo(page);
    assert.equal(out.name, 'clip_Vellor-Filters_Starburst.mp4');
    const st = await kit.statusOf(page);
    assert.equal(st.cls, 'st ok', `busy ${busy}: ${st.text}`);
    const frames = kit.frameCount(out.file);
    if (busy) {
      const m = note.exec(st.text);
      assert.ok(m, `busy ${busy}: ${st.text}`);
      const [kept, of] = [Number(m[2]), Number(m[3])];
      // the clip's frames as the engine played them (2 s at 30 fps), and no more pictures named than the file holds
      assert.ok(of >= 50 && of <= 60, `busy ${busy}: ${of} frames of the clip`);
      assert.ok(kept < of / 2 && frames <= kept, `busy ${busy}: ${kept} named, ${frames} in the file`);
      if (m[1]) assert.ok(Number(m[1].replace(',', '.')) < 1.8);
    } else {
      // no note for a file that kept the clip (on a machine too loaded for that, only a truthful one)
      await assertSaved(page, out.name, out.file, 2);
    }
    await ctx.close();
  }
});

// The note's "von N Bildern" is the clip's own frame count (ffprobe's, give or take one), however the preview
// stood when the export began: playing for a while (its frames so far are not the export's), paused midway, or
// paused at its start, where the engine keeps the frames it has already decoded. The slow page keeps too few
// pictures, so the note always shows.
test('the note names as many frames as the clip has, whatever the preview did before', async () => {
  const rows = [
    // clip, recorder, the preview when the export starts; at 25 fps the note's cap of 30 a second would
    // leave frames counted too many visible
    ['pal.mp4', 'real', 'playing'], // 100 frames at 25 fps
    ['count.mp4', 'webm', 'paused'], // 90 at 30 fps
    ['pal.mp4', 'real', 'paused at its start'],
  ];
  for (const [file, recorder, before] of rows) {
    const want = kit.frameCount(path.join(env.fx, file));
    const { ctx, page } = await realTimeStudio(150, { file, recorder });
    await page.waitForFunction(() => window.__v[0].currentTime > 0.5, null, { timeout: 60000 });
    if (before !== 'playing') {
      await page.evaluate(() => document.getElementById('play').click());
      assert.equal(await page.textContent('#play'), 'Abspielen');
    }
    if (before === 'paused at its start') {
      await page.evaluate(() => {
        const seek = document.getElementById('seek');
        seek.value = 0;
        seek.dispatchEvent(new Event('input'));
      });
      await page.waitForFunction(() => { const v = window.__v[0]; return v.currentTime === 0 && !v.seeking && v.readyState >= 2; });
    }
    const out = await exportVideo(page);
    const st = await kit.statusOf(page);
    const stem = file.replace(/\.mp4$/, '');
    const m = new RegExp(`^Gespeichert: ${stem}_Vellor-Filters_Starburst\\.(mp4|webm) – nur (?:\\d+,\\d von \\d+,\\d s, )?(\\d+) von (\\d+) Bildern – der Rechner war zu langsam für die Echtzeit-Aufnahme$`).exec(st.text);
    assert.ok(m, `${file}, ${before}: ${st.text}`);
    assert.equal(m[1], recorder === 'webm' ? 'webm' : 'mp4');
    assert.equal(out.name, `${stem}_Vellor-Filters_Starburst.${m[1]}`);
    const of = Number(m[3]);
    assert.ok(Math.abs(of - want) <= 1, `${file}, ${before}: the note names ${of} frames of a clip of ${want}`);
    await ctx.close();
  }
});
