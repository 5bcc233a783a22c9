'use strict';
// WebM exports: the recorder's live stream gets its duration, an index of key frames and closed sizes
// before it is saved, with the recorded packets unchanged; anything unexpected is saved as it came.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kit = require('./export-kit.js');

const env = kit.videoTests();

// The studio script's finisher, run here on hand-made input.
const html = fs.readFileSync(path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html'), 'utf8');
const source = /\n  async function finishWebm\(blob\) \{[\s\S]*?\n  \}\n/.exec(html);
const finishWebm = new Function(source[0] + '\nreturn finishWebm;')();

// Every packet of every stream, copied out unchanged, with its time and checksum.
const packets = (file) => execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0', '-c', 'copy', '-f', 'framemd5', '-'])
  .toString().split('\n').filter((l) => /^\d,/.test(l)).join('\n');

let recorded = null; // the recorder's own bytes from the first test

test('a WebM export is saved with its duration, its cues and closed sizes, and the very same packets', async () => {
  const { ctx, page } = await env.studioWithVideo({ recorder: 'webm', keep: true }, 'count.mp4');
  await kit.pick(page, 'Original', 100);
  const dl = page.waitForEvent('download', { timeout: 90000 });
  await kit.goClick(page);
  const d = await dl;
  assert.equal(d.suggestedFilename(), 'count_Vellor-Filters_Original.webm');
  const file = path.join(env.fx, 'webm-' + Date.now() + '.webm');
  await d.saveAs(file);
  recorded = Buffer.from(await page.evaluate(async () => {
    const b = new Uint8Array(await new Blob(window.__data).arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(s);
  }), 'base64');
  const raw = path.join(env.fx, 'raw-' + Date.now() + '.webm');
  fs.writeFileSync(raw, recorded);

  // What the recorder wrote: no duration, sizes left open.
  assert.ok(Number.isNaN(kit.storedSeconds(raw)), 'the recorder stores no duration');
  assert.equal(kit.webmLayout(raw).segment, null);

  const out = kit.webmLayout(file);
  assert.equal(out.segment, out.length - out.segmentData, 'the segment\'s size is that of the rest of the file');
  const names = out.top.map((e) => e.name);
  assert.deepEqual([names[0], names[1], names[2], names[names.length - 1]], ['SeekHead', 'Info', 'Tracks', 'Cues']);
  assert.ok(names.slice(3, -1).every((n) => n === 'Cluster') && names.length > 4, names.join(' '));
  assert.ok(out.top.every((e) => e.size !== null), 'every size is known');
  assert.deepEqual(out.seeks, [{ name: 'Info', ok: true }, { name: 'Tracks', ok: true }, { name: 'Cues', ok: true }]);
  assert.ok(out.cuePoints.length >= 1 && out.cuePoints.every((c) => c.ok), JSON.stringify(out.cuePoints));
  const firstPicture = 1000 * parseFloat(execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-read_intervals', '%+#1',
    '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', file]).toString().trim());
  assert.ok(Math.abs(out.cuePoints[0].time - firstPicture) <= 1, `the first cue (${out.cuePoints[0].time} ms) is the first picture (${firstPicture} ms)`);

  const stored = kit.storedSeconds(file);
  const decoded = kit.decodedEnd(file);
  assert.ok(Math.abs(stored - decoded) <= 1 / 30, `stored ${stored} s, decoded ${decoded} s`);
  assert.ok(stored > 2.5 && stored < 4, `${stored} s for a 3 s clip`);
  assert.equal(packets(file), packets(raw), 'the same packets at the same times');
  assert.equal(kit.probe(file).audio, 'opus');

  const seek = kit.seekToMiddle(file);
  assert.ok(seek.at > 0.5, `the middle picture is at ${seek.at} s`);
  assert.equal(seek.got, seek.expected, `seeking to ${seek.at} s gives the picture shown there`);

  // The page saved what the same code makes of the recorder's bytes here.
  const again = await finishWebm(new Blob([recorded], { type: 'video/webm' }));
  assert.ok(Buffer.from(await again.arrayBuffer()).equals(fs.readFileSync(file)));
  const blob = await page.evaluate(() => window.__blobs.filter((b) => b.type.startsWith('video/')).pop());
  assert.deepEqual([blob.type, blob.size], ['video/webm', fs.statSync(file).size]);

  // Opened again in the studio, the file shows its length and can be sought.
  const reopened = path.join(env.fx, 'again.webm');
  fs.copyFileSync(file, reopened);
  await kit.openFile(page, reopened);
  await page.waitForFunction(() => / \/ 0:0[23]$/.test(document.getElementById('time').textContent), null, { timeout: 60000 });
  const sought = await page.evaluate(() => {
    const v = window.__v[window.__v.length - 1];
    const seek = document.getElementById('seek');
    seek.value = '500';
    seek.dispatchEvent(new Event('input'));
    return { at: v.currentTime, half: v.duration / 2 };
  });
  assert.ok(Math.abs(sought.at - sought.half) < 0.01, JSON.stringify(sought));
  await ctx.close();
});

test('malformed or unexpected input comes back as the very blob that went in', async () => {
  assert.ok(recorded, 'the recording of the first test');
  const lay = kit.webmLayout(recorded);
  const at = (name) => lay.segmentData + lay.top.find((e) => e.name === name).at;
  const info = at('Info'), tracks = at('Tracks'), cluster = at('Cluster');
  const tracksData = recorded.subarray(tracks + 4 + 1, cluster); // its size takes one byte in this recorder's files
  const finished = await finishWebm(new Blob([recorded]));
  const cases = [
    ['nothing at all', Buffer.alloc(0)],
    ['an MP4 file', fs.readFileSync(path.join(env.fx, 'clip.mp4'))],
    ['cut inside the last block', recorded.subarray(0, recorded.length - 5)],
    ['cut inside the track list', recorded.subarray(0, tracks + 20)],
    ['cut inside an element\'s header', recorded.subarray(0, cluster + 2)],
    ['no segment information', Buffer.concat([recorded.subarray(0, info), recorded.subarray(tracks)])],
    ['a track list of unknown size', Buffer.concat([recorded.subarray(0, tracks + 4),
      Buffer.from([0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]), tracksData, recorded.subarray(cluster)])],
    ['an element no recorder writes inside a cluster', Buffer.concat([recorded.subarray(0, cluster + 12),
      Buffer.from([0x55, 0x55, 0x81, 0x00]), recorded.subarray(cluster + 12)])],
    ['bytes after the last block', Buffer.concat([recorded, Buffer.from([0x42, 0x42, 0x42])])],
    ['a file that has its duration already', Buffer.from(await finished.arrayBuffer())],
  ];
  for (const [name, bytes] of cases) {
    const inBlob = new Blob([bytes], { type: 'video/webm' });
    const outBlob = await finishWebm(inBlob);
    assert.equal(outBlob, inBlob, name);
  }
  assert.notEqual(finished.size, recorded.length, 'the whole recording itself is finished');
});

test('cut anywhere or with a byte changed, a recording comes back unchanged or as a whole file', async () => {
  assert.ok(recorded, 'the recording of the first test');
  const lay = kit.webmLayout(recorded);
  const header = lay.segmentData + lay.top.find((e) => e.name === 'Cluster').at + 64;
  const inputs = [];
  for (let cut = 0; cut < recorded.length; cut += cut < header ? 1 : 97) inputs.push(['cut at ' + cut, recorded.subarray(0, cut)]);
  for (let at = 0; at < header; at++) {
    const b = Buffer.from(recorded);
    b[at] ^= 0x5a;
    inputs.push(['byte ' + at + ' changed', b]);
  }
  let finished = 0;
  for (const [name, bytes] of inputs) {
    const inBlob = new Blob([bytes], { type: 'video/webm' });
    const outBlob = await finishWebm(inBlob);
    if (outBlob === inBlob) continue;
    finished++;
    // Whatever it finishes is whole: every size known and matching, every seek entry and cue in place.
    const out = kit.webmLayout(Buffer.from(await outBlob.arrayBuffer()));
    assert.equal(out.segment, out.length - out.segmentData, name);
    assert.ok(out.top.every((e) => e.size !== null) && out.seeks.every((x) => x.ok) && out.cuePoints.every((c) => c.ok), name);
    assert.ok(out.duration > 0, name);
  }
  assert.ok(finished > 0, 'cuts between whole blocks still make a file');
});
