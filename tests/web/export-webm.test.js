'use strict';
// WebM exports: the recorder's live stream gets its duration, an index of key frames and closed sizes
// before it is saved, with the recorded packets unchanged and the held first picture's lead cut out; anything
// unexpected is saved as it came.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const kit = require('./export-kit.js');

const env = kit.videoTests();

// The studio script's finisher, run here on hand-made input.
const html = fs.readFileSync(path.join(__dirname, '..', '..', 'dist', 'vellor-filters', 'index.html'), 'utf8');
const source = /\n  async function finishWebm\([^)]*\) \{[\s\S]*?\n  \}\n/.exec(html);
const finishWebm = new Function(source[0] + '\nreturn finishWebm;')();
// The same finisher over Blobs held as bytes in memory, for the seeded table: Node's own Blob costs tens of µs
// per slice and per part read back, and a file written anew is a few parts per block. What the finisher asks of
// a Blob (size, type, slice, arrayBuffer, a Blob made of parts) is the same; the table checks that both agree.
class MemoryBlob {
  constructor(parts = [], { type = '' } = {}) {
    this.parts = parts.map((x) => (x instanceof MemoryBlob ? x.bytes() : x instanceof ArrayBuffer ? new Uint8Array(x) : x));
    this.size = this.parts.reduce((n, x) => n + x.byteLength, 0);
    this.type = type;
  }
  bytes() {
    if (this.parts.length !== 1) this.parts = [Buffer.concat(this.parts)];
    return this.parts[0];
  }
  slice(start = 0, end = this.size) {
    const at = (x) => (x < 0 ? Math.max(this.size + x, 0) : Math.min(x, this.size));
    const a = at(start);
    return new MemoryBlob([this.bytes().subarray(a, Math.max(a, at(end)))]);
  }
  async arrayBuffer() {
    const b = this.bytes();
    return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
  }
}
const finishInMemory = new Function('Blob', source[0] + '\nreturn finishWebm;')(MemoryBlob);

// Every packet of every stream, copied out unchanged: stream kind, time (ms, as the file has it) and checksum.
function packets(file) {
  const text = execFileSync('ffmpeg', ['-v', 'error', '-copyts', '-i', file, '-map', '0', '-c', 'copy', '-f', 'framemd5', '-']).toString();
  const kind = {};
  for (const m of text.matchAll(/^#media_type (\d+): (\w+)/gm)) kind[m[1]] = m[2];
  return text.split('\n').filter((l) => /^\d,/.test(l)).map((l) => {
    const f = l.split(',').map((x) => x.trim());
    return { kind: kind[f[0]], t: Number(f[2]), md5: f[5] };
  });
}

let recorded = null; // the recorder's own bytes from the first test

test('a WebM export is saved with its duration, its cues and closed sizes, the same packets, and its held start cut out', async () => {
  const { ctx, page } = await env.studioWithVideo({ recorder: 'webm', keep: true }, 'numbered.webm');
  await kit.pick(page, 'Original', 100);
  const dl = page.waitForEvent('download', { timeout: 90000 });
  await kit.goClick(page);
  const d = await dl;
  assert.equal(d.suggestedFilename(), 'numbered_Vellor-Filters_Original.webm');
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
  // A busy machine may keep less of the clip than it lasts; then the status line says so, with the file's figures.
  const status = (await kit.statusOf(page)).text;
  assert.ok(stored < 4, `${stored} s for a 3 s clip`);
  if (stored < 0.9 * 3) {
    const note = / – nur (\d+,\d) von 3,0 s.* – der Rechner war zu langsam für die Echtzeit-Aufnahme$/.exec(status);
    assert.ok(note && Math.abs(parseFloat(note[1].replace(',', '.')) - stored) <= 0.051, `${stored} s for a 3 s clip: "${status}"`);
  }
  // The first picture was held until the recorder ran; that stretch is cut out of the saved file: the same
  // pictures, the first at its time, the recorder's repeats of it (if any) inside the time it is shown, and from
  // the first picture drawn after the hold on, everything moved back by one lead; the same sound from there on.
  const got = packets(file), had = packets(raw);
  const pics = (list) => list.filter((x) => x.kind === 'video');
  const gotV = pics(got), hadV = pics(had);
  assert.deepEqual(gotV.map((x) => x.md5), hadV.map((x) => x.md5), 'the same pictures');
  assert.equal(gotV[0].t, hadV[0].t);
  const lead = hadV[hadV.length - 1].t - gotV[gotV.length - 1].t;
  assert.ok(lead > 0, `the held stretch (${hadV[1].t - hadV[0].t} ms in the recording) is cut`);
  const s = gotV.findIndex((x, i) => i > 0 && hadV[i].t - x.t === lead);
  for (let i = s; i < gotV.length; i++) assert.equal(hadV[i].t - gotV[i].t, lead, `picture ${i} moved by the lead`);
  for (let i = 1; i < s; i++) assert.ok(gotV[i].t > gotV[i - 1].t && gotV[i].t < gotV[s].t, `repeat ${i} of the held picture`);
  const next = gotV[s].t - gotV[0].t;
  // What they show: the held picture is the clip's frame 0 (and so are its repeats); the first picture after
  // the hold is a later frame, at that frame's own time in the clip.
  const shown = kit.numberedPictures(file);
  assert.deepEqual(shown.slice(0, s).map((x) => x.n), new Array(s).fill(0), 'the held picture and its repeats');
  assert.ok(shown[s].n > 0, `the first picture after the hold shows frame ${shown[s].n}`);
  // Over the first second after the hold, no picture sits before its clip time, and the least late sits at it
  // (a late capture, the first one's too, shows a frame late, never early).
  const firstSecond = shown.slice(s).filter((x) => x.t - shown[s].t < 1);
  const offsets = firstSecond.map((x) => x.t - shown[0].t - x.n / 30);
  assert.ok(Math.abs(Math.min(...offsets)) <= 1 / 30 + 0.002 && offsets.every((o) => o >= -(1 / 30 + 0.002)),
    `the first second after the hold: ${firstSecond.map((x, i) => `frame ${x.n} at ${(x.t - shown[0].t).toFixed(3)} s (${offsets[i].toFixed(3)})`).join(', ')}`);
  const sound = (list) => list.filter((x) => x.kind === 'audio');
  const kept = sound(had).filter((x) => x.t >= hadV[s].t - next);
  assert.deepEqual(sound(got), kept.map((x) => ({ ...x, t: x.t - lead })), 'the sound from the end of the lead on, moved back alike');
  assert.ok(sound(got).length > 0 && sound(got).length < sound(had).length, 'the sound of the lead is gone');
  assert.equal(kit.probe(file).audio, 'opus');

  const seek = kit.seekToMiddle(file);
  assert.ok(seek.at > 0.5, `the middle picture is at ${seek.at} s`);
  assert.equal(seek.got, seek.expected, `seeking to ${seek.at} s gives the picture shown there`);

  // The page saved what the same code makes of the recorder's bytes here, given where that picture was drawn.
  const again = await finishWebm(new Blob([recorded], { type: 'video/webm' }), { next, end: hadV[s].t - hadV[0].t });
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

// Hand-made recordings in the recorder's layout (segment and clusters of open size): pictures on track 1, sound
// on track 2, time scale 1 ms. A cluster is [time, blocks]; a block is [track, time, options].
const ebmlSize = (n) => {
  let len = 1;
  while (n >= 2 ** (7 * len) - 1) len++;
  const b = [];
  for (let i = len - 1; i >= 0; i--) b.push(Math.floor(n / 2 ** (8 * i)) % 256);
  b[0] |= 0x100 >> len;
  return b;
};
const idBytes = (id) => { const b = []; for (let x = id; x; x = Math.floor(x / 256)) b.unshift(x % 256); return b; };
const E = (id, content) => [...idBytes(id), ...ebmlSize(content.length), ...content];
const open = (id) => [...idBytes(id), 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const uintB = (v) => { const b = []; do { b.unshift(v % 256); v = Math.floor(v / 256); } while (v); return b; };
// Each block's content names it, so that it can be found again; a picture takes 200 bytes, as a picture of
// something that moves does, and a repeat of an unchanged picture ({ bare: true }) 20.
const payload = (track, t, bare, id, size) => `${track === 1 ? 'pic' : 'snd'}${id === undefined ? '' : '#' + id}@${t};`
  .padEnd(track === 1 ? size || (bare ? 20 : 200) : 0, '.');
// A block's element, written in one piece (the seeded table makes some 30,000): a simple block or, as Chromium 102
// writes pictures, a block group with an addition and, unless a key frame, a reference.
function blockBytes(track, rel, key, group, text) {
  const inner = 4 + text.length, innerSize = ebmlSize(inner);
  const content = group ? 1 + innerSize.length + inner + 6 + (key ? 0 : 3) : inner;
  const size = ebmlSize(content);
  const b = Buffer.allocUnsafe(1 + size.length + content);
  let p = 0;
  b[p++] = group ? 0xa0 : 0xa3;
  for (const x of size) b[p++] = x;
  if (group) {
    b[p++] = 0xa1;
    for (const x of innerSize) b[p++] = x;
  }
  b[p++] = 0x80 | track;
  b[p++] = (rel >> 8) & 0xff;
  b[p++] = rel & 0xff;
  b[p++] = !group && key ? 0x80 : 0;
  p += b.write(text, p, 'latin1');
  if (group) for (const x of key ? [0x75, 0xa1, 0x83, 1, 2, 3] : [0x75, 0xa1, 0x83, 1, 2, 3, 0xfb, 0x81, 0xdf]) b[p++] = x;
  return b;
}
function made(clusters, { kinds = [1, 2] } = {}) {
  const out = [[...E(0x1a45dfa3, E(0x4282, [...Buffer.from('webm')])), ...open(0x18538067),
    ...E(0x1549a966, E(0x2ad7b1, uintB(1000000))),
    ...E(0x1654ae6b, kinds.flatMap((k, i) => E(0xae, [...E(0xd7, [i + 1]), ...E(0x83, [k])])))]];
  for (const [time, blocks, { before = [] } = {}] of clusters) {
    out.push([...open(0x1f43b675), ...before, ...E(0xe7, uintB(time))]);
    for (const [track, t, { key = false, group = false, bare = false, id, size } = {}] of blocks) {
      out.push(blockBytes(track, t - time, key, group, payload(track, t, bare, id, size)));
    }
  }
  return Buffer.concat(out.map((x) => (Buffer.isBuffer(x) ? x : Buffer.from(x))));
}
// Every block of a finished file: track, time, offset from its cluster's time, key, its element's bytes less the
// two of its time; and the bytes of each cluster after its time element.
function blocksOf(b) {
  const vint = (p, keep) => {
    let n = 1;
    while (!(b[p] & (0x100 >> n))) n++;
    let v = keep ? b[p] : b[p] & (0xff >> n);
    for (let i = 1; i < n; i++) v = v * 256 + b[p + i];
    return { n, v };
  };
  // an element of open size (as the recorder writes the segment and its clusters) runs to the next cluster
  const CLUSTER = 0x1f43b675;
  const el = (p) => {
    const id = vint(p, true), s = vint(p + id.n), data = p + id.n + s.n;
    if (s.n !== 8 || s.v !== 2 ** 56 - 1) return { id: id.v, data, end: data + s.v };
    let end = data;
    if (id.v === CLUSTER) while (end < b.length && vint(end, true).v !== CLUSTER) end = el(end).end;
    else end = b.length;
    return { id: id.v, data, end };
  };
  const seg = el(el(0).end);
  const blocks = [], clusters = [];
  for (let p = seg.data; p < b.length;) {
    const c = el(p);
    if (c.id === CLUSTER) {
      let tc = el(c.data);
      while (tc.id !== 0xe7) tc = el(tc.end); // a void may stand in front of the time
      const time = b.readUIntBE(tc.data, tc.end - tc.data);
      const from = tc.end, to = c.end; // its bytes as text only when asked for
      clusters.push({ time, get rest() { return b.toString('hex', from, to); } });
      for (let q = c.data; q < c.end;) {
        const k = el(q);
        if (k.id === 0xa3 || k.id === 0xa0) {
          const inner = k.id === 0xa0 ? el(k.data).data : k.data;
          const bytes = b.toString('hex', q, inner + 1) + b.toString('hex', inner + 3, k.end);
          let key = !!(b[inner + 3] & 0x80);
          if (k.id === 0xa0) { key = true; for (let g = k.data; g < k.end; g = el(g).end) if (el(g).id === 0xfb) key = false; }
          blocks.push({ track: b[inner] & 0x7f, t: time + b.readInt16BE(inner + 1), rel: b.readInt16BE(inner + 1), key, bytes });
        }
        q = k.end;
      }
    }
    p = c.end;
  }
  return { blocks, clusters };
}


test('a held first picture: the lead is cut out, and the blocks after it keep their bytes at times moved back', async () => {
  // The first picture at 0, held until the clip starts; its second picture at 500 ms, sound every 20 ms.
  const pics = [[1, 0, { key: true, group: true }]];
  for (let t = 500; t < 1000; t += 33) pics.push([1, t, { group: true }]);
  const sound = (a, z) => { const s = []; for (let t = a; t < z; t += 20) s.push([2, t]); return s; };
  const byTime = (x, y) => x[1] - y[1] || x[0] - y[0];
  const clusters = [[0, [...pics, ...sound(0, 1000)].sort(byTime)],
    [1000, [[1, 1000, { key: true, group: true }], [1, 1033, { group: true }], ...sound(1000, 1080)].sort(byTime)]];
  const input = made(clusters);
  const before = blocksOf(Buffer.from(await (await finishWebm(new Blob([input]))).arrayBuffer()));
  const name = (x) => `${x.track}@${x.t}`;

  const rows = [
    // [the clip time of the first picture after the hold, when the hold ended (ms), the lead cut (ms)]
    [33, 450, 467],
    [100, 600, 400], // the second picture came before the page's clock said the hold had ended
    [500, 450, 0], // the second picture is there already: nothing to cut
    [800, 450, 0],
  ];
  for (const [next, end, lead] of rows) {
    const held = { next, end };
    const facts = {};
    const outBlob = await finishWebm(new Blob([input], { type: 'video/webm' }), held, facts);
    const out = Buffer.from(await outBlob.arrayBuffer());
    const got = blocksOf(out);
    // Expected: the first picture where it was, the sound of the lead gone, everything else moved back.
    const want = before.blocks.filter((x) => !(lead && x.track === 2 && x.t < 500 - next))
      .map((x) => ({ ...x, t: x.t === 0 && x.track === 1 ? 0 : x.t - lead }));
    assert.deepEqual(got.blocks.map(name), want.map(name), `next ${next}`);
    assert.deepEqual(got.blocks.map((x) => [x.bytes, x.key]), want.map((x) => [x.bytes, x.key]), `next ${next}: the blocks' bytes`);
    const pictures = got.blocks.filter((x) => x.track === 1);
    assert.equal(pictures[1].t - pictures[0].t, lead ? next : 500, `next ${next}: the second picture`);
    // The clusters: the first one from the held picture on, the later one's time moved back, and everything
    // after its time element the same bytes.
    assert.deepEqual(got.clusters.map((c) => c.time), [0, 1000 - lead]);
    assert.equal(got.clusters[1].rest, before.clusters[1].rest);
    // Index and length follow.
    const lay = kit.webmLayout(out);
    assert.deepEqual(lay.cuePoints, [{ time: 0, ok: true }, { time: 1000 - lead, ok: true }], `next ${next}: cues`);
    assert.equal(lay.segment, lay.length - lay.segmentData);
    const last = Math.max(...got.blocks.map((x) => x.t));
    assert.ok(lay.duration * 1000 >= last && lay.duration * 1000 <= last + 34, `next ${next}: ${lay.duration} s, last block at ${last} ms`);
    assert.deepEqual(facts, { seconds: lay.duration, frames: pictures.length });
  }

  // Where the lead cannot be cut, the recording is still finished and keeps it; where it can, it goes however
  // its clusters lie.
  const odd = [
    // [what, recording, the lead cut (ms)]
    ['the first picture is no key frame', made([[0, [[1, 0, { group: true }], [2, 0], [2, 20], [1, 500, { group: true }], [2, 500]]]]), 0],
    ['a block of a third kind inside the lead', made([[0, [[1, 0, { key: true }], [3, 100], [1, 500], [2, 500]]]], { kinds: [1, 2, 17] }), 0],
    ['sound of the lead in a cluster that starts after it', made([[0, [[1, 0, { key: true }], [2, 0], [1, 500]]],
      [600, [[2, 400], [1, 600, { key: true }]]]]), 467],
    ['a cluster of the lead whose time is not its first element', made([[0, [[1, 0, { key: true }], [2, 20], [1, 500]],
      { before: E(0xec, [0]) }]]), 467],
  ];
  for (const [what, bytes, lead] of odd) {
    const inBlob = new Blob([bytes], { type: 'video/webm' });
    const facts = {};
    const outBlob = await finishWebm(inBlob, { next: 33, end: 450 }, facts);
    assert.notEqual(outBlob, inBlob, what);
    const out = Buffer.from(await outBlob.arrayBuffer());
    const got = blocksOf(out);
    const plainBlocks = blocksOf(Buffer.from(await (await finishWebm(inBlob)).arrayBuffer())).blocks;
    const want = plainBlocks.filter((x) => !(lead && x.track === 2 && x.t < lead))
      .map((x) => `${x.track}@${x.t === 0 && x.track === 1 ? 0 : x.t - lead}`);
    assert.deepEqual(got.blocks.map(name), want, what);
    assert.ok(got.blocks.every((x) => x.rel >= 0) && got.clusters.every((c, i) => !i || c.time >= got.clusters[i - 1].time), what);
    const lay = kit.webmLayout(out);
    assert.ok(lay.duration > 0 && lay.segment === lay.length - lay.segmentData && lay.cuePoints.every((c) => c.ok), what);
    assert.deepEqual(facts, { seconds: lay.duration, frames: got.blocks.filter((x) => x.track === 1).length }, what);
  }

  // Without a held start every cluster stays, one with no blocks too.
  const gap = made([[0, [[1, 0, { key: true }], [2, 0]]], [300, []], [600, [[1, 600, { key: true }], [2, 600]]]]);
  const plain = blocksOf(Buffer.from(await (await finishWebm(new Blob([gap]))).arrayBuffer()));
  assert.deepEqual(plain.clusters.map((c) => [c.time, c.rest === '']), [[0, false], [300, true], [600, false]], 'a cluster without blocks');
  assert.deepEqual(plain.blocks.map((x) => `${x.track}@${x.t}`), ['1@0', '2@0', '1@600', '2@600']);
});

test('a lead over several clusters, repeats of the held picture: the saved file is well-formed and in step', async () => {
  const sound = (a, z) => { const s = []; for (let t = a; t < z; t += 20) s.push([2, t]); return s; };
  const byTime = (x, y) => x[1] - y[1] || x[0] - y[0];
  // Clusters every 300 ms, as Chromium's recorder writes them; pictures [time, shown as] with the clip's pictures
  // a frame apart from `start` on; the held picture at 0 and its repeats.
  const recording = (start, repeats) => {
    const pics = [[1, 0, { key: true, group: true }], ...repeats.map((t) => [1, t, { group: true, bare: true }])];
    for (let t = start; t < start + 900; t += 33) pics.push([1, t, { group: true }]);
    const all = [...pics, ...sound(0, start + 900)].sort(byTime);
    const clusters = [];
    for (let c = 0; c < start + 900; c += 300) clusters.push([c, all.filter((x) => x[1] >= c && x[1] < c + 300)]);
    return made(clusters.filter((c) => c[1].length));
  };
  const cases = [
    // [what, recording, when the hold ended, the picture drawn first after the hold (its time in the
    // recording), where it belongs]
    ['a lead of 1.5 s over five clusters', recording(1500, []), 1480, 1500, 33],
    ['the held picture repeated at 120 ms', recording(700, [120]), 650, 700, 50],
    ['repeated twice, once in the cluster of the clip', recording(700, [120, 640]), 680, 700, 50],
    ['the first picture after the hold before the page\'s end of the hold', recording(700, [120]), 900, 700, 50],
  ];
  for (const [what, input, end, at, clip] of cases) {
    const outBlob = await finishWebm(new Blob([input], { type: 'video/webm' }), { next: clip, end }, {});
    assert.notEqual(outBlob.size, input.length, `${what}: finished`);
    const out = Buffer.from(await outBlob.arrayBuffer());
    const { blocks, clusters } = blocksOf(out);
    // cluster times never go back; no block before its cluster's time, none beyond its reach
    for (let i = 1; i < clusters.length; i++) assert.ok(clusters[i].time >= clusters[i - 1].time, `${what}: cluster times ${clusters.map((c) => c.time)}`);
    for (const x of blocks) assert.ok(x.rel >= 0, `${what}: ${x.track}@${x.t} lies ${-x.rel} ms before its cluster's time ${x.t - x.rel}`);
    const pictures = blocks.filter((x) => x.track === 1);
    const original = blocksOf(Buffer.from(await (await finishWebm(new Blob([input]))).arrayBuffer())).blocks.filter((x) => x.track === 1);
    assert.deepEqual(pictures.map((x) => x.bytes), original.map((x) => x.bytes), `${what}: the same pictures`);
    // the held picture at 0, its repeats within its time on screen, the picture drawn after the hold at its
    // clip time, and every later one a frame after the one before
    const s = original.findIndex((x) => x.t === at);
    assert.equal(pictures[0].t, 0);
    for (let i = 1; i < s; i++) assert.ok(pictures[i].t > pictures[i - 1].t && pictures[i].t < clip, `${what}: repeat at ${pictures[i].t}`);
    assert.equal(pictures[s].t, clip, `${what}: the first picture after the hold`);
    for (let i = s + 1; i < pictures.length; i++) assert.equal(pictures[i].t - pictures[i - 1].t, original[i].t - original[i - 1].t, `${what}: picture ${i}`);
    // the sound recorded while the picture was held is gone; the sound from `clip` ms before that picture on stays
    const snd = blocks.filter((x) => x.track === 2).map((x) => x.t);
    const want = sound(0, at + 900).map((x) => x[1]).filter((t) => t >= at - clip).map((t) => t - (at - clip));
    assert.deepEqual(snd, want, `${what}: the sound`);
    const lay = kit.webmLayout(out);
    assert.ok(lay.cuePoints.every((c) => c.ok) && lay.segment === lay.length - lay.segmentData, `${what}: index and sizes`);
  }
});

// The index of a finished file: each cue's time and the block it points at (track, key, its time in its cluster).
function cuesOf(b) {
  const lay = kit.webmLayout(b);
  const vint = (p, keep) => {
    let n = 1;
    while (!(b[p] & (0x100 >> n))) n++;
    let v = keep ? b[p] : b[p] & (0xff >> n);
    for (let i = 1; i < n; i++) v = v * 256 + b[p + i];
    return { n, v };
  };
  const el = (p) => { const id = vint(p, true), s = vint(p + id.n); return { id: id.v, data: p + id.n + s.n, end: p + id.n + s.n + s.v }; };
  const kids = (e) => { const out = []; for (let p = e.data; p < e.end;) { const k = el(p); out.push(k); p = k.end; } return out; };
  const uint = (e) => b.readUIntBE(e.data, e.end - e.data);
  const at = lay.top.find((e) => e.name === 'Cues');
  if (!at) return [];
  const cues = el(lay.segmentData + at.at);
  return kids(cues).map((cp) => {
    const [time, tp] = kids(cp);
    const f = Object.fromEntries(kids(tp).map((k) => [k.id, uint(k)]));
    const cluster = el(lay.segmentData + f[0xf1]);
    const tc = kids(cluster).find((k) => k.id === 0xe7);
    const k = el(cluster.data + f[0xf0]);
    const inner = k.id === 0xa0 ? el(k.data).data : k.data;
    const key = k.id === 0xa3 ? !!(b[inner + 3] & 0x80) : !kids(k).some((x) => x.id === 0xfb);
    return { time: uint(time), block: [0xa3, 0xa0].includes(k.id), track: b[inner] & 0x7f, key, t: uint(tc) + b.readInt16BE(inner + 1) };
  });
}

// assert.ok with its message built only for a failure (the seeded table makes some 100,000 of these checks)
const must = (ok, say) => { if (!ok) assert.fail(say()); };

// What every finished file holds, whatever the recording: closed sizes, a length, seek entries and cues that
// point right (one cue for each key picture), cluster times that never go back, every block within 0…32767 of its
// cluster's time, and the recording's pictures, all of them, in order, their bytes unchanged.
async function wellFormed(outBlob, input, what, video = 1) {
  const out = Buffer.from(await outBlob.arrayBuffer());
  const lay = kit.webmLayout(out);
  assert.equal(lay.segment, lay.length - lay.segmentData, what);
  assert.ok(lay.top.every((e) => e.size !== null) && lay.seeks.every((x) => x.ok) && lay.duration > 0, what);
  const { blocks, clusters } = blocksOf(out);
  for (let i = 1; i < clusters.length; i++) must(clusters[i].time >= clusters[i - 1].time, () => `${what}: cluster times ${clusters.map((c) => c.time)}`);
  for (const x of blocks) must(x.rel >= 0 && x.rel <= 32767, () => `${what}: a block ${x.rel} ms from its cluster's time`);
  const raw = blocksOf(input);
  const got = blocks.filter((x) => x.track === video), had = raw.blocks.filter((x) => x.track === video);
  assert.deepEqual(got.map((x) => x.bytes), had.map((x) => x.bytes), `${what}: the pictures`);
  const cues = cuesOf(out);
  assert.deepEqual(cues.map((c) => [c.block, c.track, c.key, c.t]), cues.map((c) => [true, video, true, c.time]), `${what}: cues`);
  assert.equal(cues.length, got.filter((x) => x.key).length, `${what}: a cue for each key picture`);
  return { out, lay, blocks, clusters, got, raw };
}

// A small deterministic generator (mulberry32).
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A recording as the recorder may write it, and what the finished file must hold. Kinds: 'held' (the first picture
// held, then the clip drawn from `next` on, each draw captured the recorder's delay later, some later still, a
// slow first one, several captures with one time, dropped draws, repeats of the held picture before and after
// the hold's end and refreshes of an unchanged canvas later on), 'single' (one picture and its repeats) and
// 'plain' (no held start). Clusters start anywhere, inside the held start too; pictures as simple blocks or
// block groups; with or without sound. Times in ms (time scale 1 ms).
function recorderLike(seed) {
  const r = prng(seed);
  const pick = (n) => Math.floor(r() * n);
  const chance = (p) => r() < p;
  const kind = ['held', 'held', 'held', 'held', 'held', 'single', 'plain'][pick(7)];
  const t0 = chance(0.5) ? 0 : pick(20);
  const groups = pick(3); // 0 simple blocks, 1 block groups, 2 either
  const withSound = chance(0.7);
  const firstKey = !chance(0.05);
  const pics = [{ t: t0, key: firstKey, bare: false, role: 'held' }];
  let after, cut = 0, stop = 0;
  if (kind === 'held' || kind === 'plain') {
    const H = 60 + pick(1500); // the hold's end after the held picture's draw
    const c0 = 33 * (1 + pick(3));
    const n = 20 + pick(30);
    const drawn = Array.from({ length: n }, (_, k) => c0 + 33 * k + (chance(0.2) ? pick(5) : 0));
    const late = chance(0.05); // the second picture at or before its clip time: nothing to cut
    const D = late ? -pick(20) : Math.max(1, H + pick(40) - c0);
    const slow = chance(0.25) ? 50 + pick(300) : 0;
    const k0 = Math.ceil((slow + 5) / 33) * (slow > 0) + pick(3); // captured with no delay beyond the recorder's own
    const stamps = [];
    for (let k = 0; k < n; k++) {
      let j = k === 0 ? slow : k <= k0 ? 0 : chance(0.3) ? pick(30) : 0;
      if (k > k0 && chance(0.08)) j += 33 + pick(40); // late: this one and a few after share a time
      stamps.push(Math.max(k ? stamps[k - 1] : 0, t0 + drawn[k] + D + j));
    }
    if (stamps[k0] !== t0 + drawn[k0] + D) throw new Error('generator: ' + seed);
    const dropped = new Set();
    for (let k = k0 + 1; k < n; k++) if (chance(0.05)) dropped.add(k);
    const older = kind === 'held' && chance(0.15); // a caller that passes `next` alone
    if (kind === 'held') cut = Math.max(0, older ? D + slow : D);
    // repeats of the held picture, inside the hold and after its end, all before the first new picture
    const repeats = [];
    // (after the hold's end the recorder only refreshes a canvas it has seen unchanged during the hold)
    if (kind === 'held' && !late) for (let i = pick(4); i > 0; i--) repeats.push(t0 + 1 + pick(i === 1 ? Math.min(H, stamps[0] - t0) - 1 : stamps[0] - t0));
    repeats.sort((x, y) => x - y);
    for (const t of repeats) pics.push({ t, key: false, bare: true, role: 'repeat' });
    const tiny = !late && chance(0.15); // the first new picture of few bytes, as a clip of plain shapes gives
    stamps.forEach((t, k) => {
      if (dropped.has(k)) return;
      pics.push({ t, key: chance(0.03), bare: false, role: 'new', k, size: k === 0 && tiny ? 40 : undefined });
      // a refresh of an unchanged canvas, stamped before the next capture
      if (kind === 'held' && repeats.length && k > 0 && k + 1 < n && chance(0.05)) pics.push({ t: t + pick(stamps[k + 1] - t + 1), key: false, bare: true, role: 'refresh' });
    });
    stop = stamps[n - 1] - t0 + 40;
    if (kind === 'held') {
      after = { end: H, next: drawn[0] };
      if (!older) Object.assign(after, { drawn, stop });
    }
  } else {
    for (let i = pick(3); i > 0; i--) pics.push({ t: t0 + 1 + pick(800), key: false, bare: true, role: 'repeat' });
    pics.sort((x, y) => x.t - y.t);
    stop = 200 + pick(1500);
    after = chance(0.8) ? { end: 1500, next: 0, stop } : { end: 1500, next: 0 };
  }
  // the last picture's time; the sound runs from the recorder's start to its stop
  const last = pics.reduce((m, x) => Math.max(m, x.t), 0);
  const sound = [];
  if (withSound) for (let t = chance(0.5) ? 0 : t0; t <= Math.max(last, t0 + stop - 20); t += 20) sound.push({ t });
  // blocks in time order (pictures before sound at one time), then clusters at random times
  let serial = 0;
  const blocks = [
    ...pics.map((x) => ({ t: x.t, key: x.key, bare: x.bare, role: x.role, k: x.k, size: x.size, track: 1, id: serial++,
      group: groups === 1 || (groups === 2 && chance(0.5)) })),
    ...sound.map((x) => ({ t: x.t, key: undefined, bare: undefined, role: undefined, k: undefined, size: undefined, track: 2,
      id: serial++, group: false }))];
  blocks.sort((x, y) => x.t - y.t || x.track - y.track || x.id - y.id);
  const starts = new Set([chance(0.5) ? 0 : blocks[0].t]);
  for (let i = pick(8); i > 0; i--) starts.add(pick(last + 1));
  if (chance(0.3)) [0, 84, 1109].forEach((t) => starts.add(t));
  if (chance(0.5)) for (const x of blocks) if (x.key) starts.add(x.t);
  const times = [...starts].filter((t) => t <= blocks[0].t || t <= last).sort((x, y) => x - y);
  // the blocks are in time order: each cluster takes those from its time up to the next cluster's
  let from = 0;
  while (from < blocks.length && blocks[from].t < times[0]) from++;
  const clusters = times.map((t, i) => {
    let to = from;
    while (to < blocks.length && (i + 1 === times.length || blocks[to].t < times[i + 1])) to++;
    const run = blocks.slice(from, to);
    from = to;
    return [t, run.map((x) => [x.track, x.t, { key: x.key, group: x.group, bare: x.bare, id: x.id, size: x.size }])];
  }).filter((c) => c[1].length);
  return { kind, after, cut, stop, t0, firstKey, withSound, pics: blocks.filter((x) => x.track === 1),
    sound: blocks.filter((x) => x.track === 2), input: made(clusters) };
}

test('recorder-like layouts, seeded: every one finished, in order, each block within its cluster\'s reach, the lead cut to the clip\'s time', async () => {
  const count = { cut: 0, uncut: 0, single: 0, plain: 0, shared: 0, rebuilt: 0 };
  for (let seed = 1; seed <= 300; seed++) {
    const L = recorderLike(seed);
    const what = `seed ${seed} (${L.kind})`;
    const inBlob = new MemoryBlob([L.input], { type: 'video/webm' });
    const facts = {};
    const outBlob = await finishInMemory(inBlob, L.after, facts);
    assert.notEqual(outBlob, inBlob, `${what}: finished`);
    if (seed % 10 === 0) {
      // the finisher over Node's own Blobs makes the very same file
      const real = {};
      const again = await finishWebm(new Blob([L.input], { type: 'video/webm' }), L.after, real);
      assert.ok(Buffer.from(await again.arrayBuffer()).equals(Buffer.from(await outBlob.arrayBuffer())), `${what}: in memory as in Blobs`);
      assert.deepEqual([again.type, again.size, real], [outBlob.type, outBlob.size, facts], what);
    }
    const { lay, blocks, clusters, got, raw } = await wellFormed(outBlob, L.input, what);
    if (L.firstKey) assert.ok(got[0].key, `${what}: a key picture first`);
    // where each picture went: the held one stays; with a cut, its repeats within its time on screen and the
    // clip's pictures at their capture time less the recorder's own delay (the first one at its clip time
    // unless it was captured late); the sound of the lead gone and the rest moved alike
    const cut = L.firstKey ? L.cut : 0;
    const want = L.pics.map((x) => (x.role === 'held' || x.role === 'repeat') && cut ? null : x.t - (x.role === 'held' ? 0 : cut));
    const firstNew = got[L.pics.findIndex((x) => x.role === 'new')];
    got.forEach((x, i) => {
      // (each message only built for a failure)
      if (want[i] !== null) { if (x.t !== want[i]) assert.equal(x.t, want[i], `${what}: picture ${i} (${L.pics[i].role}), cut ${cut}`); }
      else if (L.pics[i].role === 'held') { if (x.t !== L.t0) assert.equal(x.t, L.t0, `${what}: the held picture`); }
      else must(x.t >= got[i - 1].t && x.t <= firstNew.t, () => `${what}: repeat ${i} at ${x.t}`);
    });
    const snd = blocks.filter((x) => x.track === 2).map((x) => x.t);
    assert.deepEqual(snd, L.sound.filter((x) => !cut || x.t >= L.t0 + cut).map((x) => x.t - cut), `${what}: the sound`);
    // the length: to the sound's end or one frame past the last picture, for one picture to the recorder's stop
    const lastPic = got[got.length - 1].t;
    assert.ok(lay.duration * 1000 >= Math.max(lastPic, ...snd) && lay.duration * 1000 <= Math.max(lastPic + 100, ...snd.map((t) => t + 20),
      L.kind === 'single' && L.after.stop ? L.t0 + L.after.stop : 0), `${what}: ${lay.duration} s`);
    if (L.kind === 'single') {
      assert.ok(lay.duration * 1000 >= (L.after.stop ? L.t0 + L.after.stop : lastPic + 33), `${what}: one picture lasts ${lay.duration} s`);
    }
    assert.deepEqual(facts, { seconds: lay.duration, frames: got.length }, what);
    count[L.kind === 'held' ? (cut ? 'cut' : 'uncut') : L.kind]++;
    if (new Set(got.map((x) => x.t)).size < got.length) count.shared++;
    const rawClusters = raw.clusters;
    if (clusters.length !== rawClusters.length || clusters.some((c, i) => c.rest !== rawClusters[i].rest)) count.rebuilt++;
  }
  // the table covers what it is meant to
  assert.ok(count.cut > 120 && count.uncut > 5 && count.single > 20 && count.plain > 20 && count.shared > 40 && count.rebuilt > 80, JSON.stringify(count));
});

// Pictures every 33 ms from `from` up to `to` (the first a key picture unless said), sound every 20 ms, clusters
// starting at the given times; `shared` maps a picture's time to the time the recorder stamped it with.
function clip({ held = 0, repeats = [], from, to, clusters, sound = [0, to], shared = {}, keys = [] }) {
  const pics = [[1, held, { key: true, group: true }], ...repeats.map((t) => [1, t, { group: true, bare: true }])];
  for (let t = from; t < to; t += 33) pics.push([1, shared[t] ?? t, { group: true, key: keys.includes(t) }]);
  const snd = [];
  if (sound) for (let t = sound[0]; t < sound[1]; t += 20) snd.push([2, t]);
  const all = [...pics.map((x, i) => [...x, i]), ...snd.map((x, i) => [...x, 1000 + i])]
    .sort((x, y) => x[1] - y[1] || x[0] - y[0] || x[3] - y[3]).map((x) => x.slice(0, 3));
  return made(clusters.map((c, i) => [c, all.filter((x) => x[1] >= c && (i + 1 === clusters.length || x[1] < clusters[i + 1]))]));
}
const picsOf = (b) => blocksOf(b).blocks.filter((x) => x.track === 1).map((x) => x.t);

test('the recorder\'s layouts seen in the program: pictures that share a time, a repeat of the held picture in a cluster of the lead', async () => {
  const draws = (c0, n) => Array.from({ length: n }, (_, k) => c0 + 33 * k);
  // Three pictures with one time stamp on a busy machine (4.683 s), with a held start of 600 ms, and without one.
  const shared = clip({ from: 591, to: 4900, clusters: [0, 1000, 2000, 3000, 4000],
    shared: { 4617: 4683, 4650: 4683 }, keys: [1020, 2010, 3000, 4023] });
  for (const after of [{ end: 580, next: 33, drawn: draws(33, 60), stop: 4300 }, undefined]) {
    const what = `three pictures at 4.683 s, ${after ? 'a held start' : 'no held start'}`;
    const facts = {};
    const outBlob = await finishWebm(new Blob([shared], { type: 'video/webm' }), after, facts);
    const { lay, got, blocks } = await wellFormed(outBlob, shared, what);
    const cut = after ? 558 : 0;
    const want = picsOf(shared).map((t, i) => (i ? t - cut : t));
    assert.deepEqual(got.map((x) => x.t), want, what);
    assert.equal(want.filter((t) => t === 4683 - cut).length, 3, what);
    assert.deepEqual(facts, { seconds: lay.duration, frames: got.length }, what);
    assert.ok(Math.abs(lay.duration * 1000 - (4900 - cut)) <= 20, `${what}: ${lay.duration} s`);
    assert.equal(blocks.filter((x) => x.track === 2)[0].t, after ? 560 - cut : 0, `${what}: the sound from the cut on`);
  }

  // Clusters at 0, 84 and 1109 ms, the held picture repeated at 116 ms, the hold ended by its 1.5 s limit, the
  // first picture after it at 1530 ms: the lead's clusters are written anew, and none starts before another.
  const lead = clip({ repeats: [116], from: 1530, to: 3000, clusters: [0, 84, 1109], keys: [2025] });
  const after = { end: 1500, next: 33, drawn: draws(33, 45), stop: 2990 };
  const facts = {};
  const { lay, got, blocks, clusters } = await wellFormed(await finishWebm(new Blob([lead], { type: 'video/webm' }), after, facts), lead, 'clusters at 0, 84, 1109');
  assert.deepEqual(got.slice(0, 4).map((x) => x.t), [0, 17, 33, 66], 'the held picture, its repeat within its time, the clip from 33 ms');
  assert.equal(got[got.length - 1].t, 2982 - 1497);
  assert.equal(blocks.filter((x) => x.track === 2)[0].t, 1500 - 1497, 'the sound of the lead is gone');
  assert.ok(clusters.length >= 2 && clusters[0].time === 0, clusters.map((c) => c.time).join());
  assert.deepEqual(facts, { seconds: lay.duration, frames: got.length });
});

test('the cut rests on the least offset over the first second: a slow first capture, a repeat after the hold\'s end, a dropped draw', async () => {
  // The page drew the clip's pictures at 33, 66, 99 … ms after the held one; the recorder's own delay is 500 ms.
  const draws = Array.from({ length: 60 }, (_, k) => 33 * (k + 1));
  const rows = [
    // [what, stamps of the drawn pictures (null: dropped), repeats of the held picture, the lead cut]
    ['a first capture 250 ms late: the pictures until it caught up share its time',
      draws.map((c) => Math.max(783, c + 500)), [], 500],
    ['every capture on time', draws.map((c) => c + 500), [240], 500],
    ['a repeat of the held picture 600 ms after the hold\'s end, the clip late to start', draws.map((c) => c + 1067), [240, 1050], 1067],
    ['the draws after the first three dropped for a while', draws.map((c, k) => (k > 2 && k < 9 ? null : c + 500)), [], 500],
    ['every capture 20 ms late but one', draws.map((c, k) => c + (k === 12 ? 500 : 520)), [], 500],
    // a clip of plain shapes: its first new pictures hardly larger than the recorder's repeats of the held one
    ['the first two new pictures of few bytes, after a repeat during the hold', draws.map((c) => c + 500), [240], 500, 30],
  ];
  for (const [what, stamps, repeats, cut, small] of rows) {
    const pics = [[1, 0, { key: true, group: true }], ...repeats.map((t) => [1, t, { group: true, bare: true }])];
    stamps.forEach((t, k) => { if (t !== null) pics.push([1, t, { group: true, size: k < 2 ? small : undefined }]); });
    pics.sort((x, y) => x[1] - y[1]);
    const snd = [];
    for (let t = 0; t < 2600; t += 20) snd.push([2, t]);
    const all = [...pics, ...snd].sort((x, y) => x[1] - y[1] || x[0] - y[0]);
    const input = made([[0, all.filter((x) => x[1] < 700)], [700, all.filter((x) => x[1] >= 700)]]);
    const after = { end: 450, next: 33, drawn: draws, stop: 2600 };
    const { got } = await wellFormed(await finishWebm(new Blob([input], { type: 'video/webm' }), after, {}), input, what);
    const times = got.map((x) => x.t);
    // the held picture, its repeats within its time on screen, and the drawn ones at their stamps less the cut
    const s = 1 + repeats.length;
    assert.equal(times[0], 0, what);
    for (let i = 1; i < s; i++) assert.ok(times[i] >= times[i - 1] && times[i] <= times[s], `${what}: repeat at ${times[i]}`);
    assert.deepEqual(times.slice(s), stamps.filter((t) => t !== null).map((t) => t - cut), what);
    // no picture before its clip time, and the ones captured on time at it
    const drawnAt = draws.filter((_, k) => stamps[k] !== null);
    times.slice(s).forEach((t, i) => assert.ok(t >= drawnAt[i], `${what}: picture ${i} at ${t}, drawn at clip time ${drawnAt[i]}`));
    // an older caller, with the first picture's clip time alone, cuts by that picture
    const older = await finishWebm(new Blob([input], { type: 'video/webm' }), { next: 33, end: 450 });
    const first = blocksOf(Buffer.from(await older.arrayBuffer())).blocks.filter((x) => x.track === 1)[s];
    assert.equal(first.t, 33, `${what}: by the first picture alone`);
  }
});

test('a recording of one picture lasts until the recorder stopped, or one frame; its figures are the file\'s own', async () => {
  const snd = (z) => { const s = []; for (let t = 0; t < z; t += 20) s.push([2, t]); return s; };
  const rows = [
    // [what, clusters, after, length (ms), pictures]
    ['one picture, no sound, stopped after 1.8 s', [[0, [[1, 0, { key: true }]]]], { end: 1500, next: 0, stop: 1800 }, 1800, 1],
    ['one picture, no sound, no stop given', [[0, [[1, 0, { key: true }]]]], { end: 1500, next: 0 }, 33, 1],
    ['one picture, no sound, no held start', [[0, [[1, 0, { key: true }]]]], undefined, 33, 1],
    ['one picture with sound', [[0, [[1, 0, { key: true }], ...snd(1000)]]], { end: 1500, next: 0, stop: 1000 }, 1000, 1],
    ['one picture and two repeats of it', [[0, [[1, 12, { key: true }], [1, 400, { bare: true }], [1, 900, { bare: true }]]]],
      { end: 1500, next: 0, stop: 1200 }, 1212, 3],
    ['a second picture before the hold had its end', [[0, [[1, 0, { key: true }], [1, 0, { bare: true }]]]], { end: 1500, next: 0, stop: 700 }, 700, 2],
  ];
  for (const [what, clusters, after, ms, frames] of rows) {
    const input = made(clusters);
    const facts = {};
    const { lay, got } = await wellFormed(await finishWebm(new Blob([input], { type: 'video/webm' }), after, facts), input, what);
    assert.equal(Math.round(lay.duration * 1000), ms, what);
    assert.deepEqual(facts, { seconds: lay.duration, frames }, what);
    assert.deepEqual(got.map((x) => x.t), picsOf(input), what);
  }
});

test('where no cut can be made, the file is finished and keeps its lead; blocks written anew never pass a cluster\'s reach', async () => {
  // A picture whose time goes back inside the lead: nothing is cut, nothing moves.
  const back = made([[0, [[1, 10, { key: true }], [2, 0], [1, 5, { bare: true }], [2, 20], [1, 500], [2, 500], [1, 533]]]]);
  const facts = {};
  const { got, blocks } = await wellFormed(await finishWebm(new Blob([back]), { end: 450, next: 33, drawn: [33, 66] }, facts), back, 'back');
  assert.deepEqual(got.map((x) => x.t), [10, 5, 500, 533]);
  assert.deepEqual(blocks.filter((x) => x.track === 2).map((x) => x.t), [0, 20, 500]);
  assert.equal(facts.frames, 4);

  // A lead cut out of clusters that all hold a block before their own time: the blocks are written anew, over
  // 40 s without a key picture, so a new cluster starts before an offset would pass 32767.
  const far = made([[0, [[1, 0, { key: true }], [2, 0], [2, 300], [1, 500]]], [20000, [[2, 19990], [1, 20000], [2, 20010]]],
    [40000, [[2, 39990], [1, 40000], [2, 40010]]]]);
  const out = await wellFormed(await finishWebm(new Blob([far]), { end: 450, next: 33 }), far, 'far');
  assert.deepEqual(out.got.map((x) => x.t), [0, 33, 19533, 39533]);
  assert.deepEqual(out.blocks.filter((x) => x.track === 2).map((x) => x.t), [19523, 19543, 39523, 39543]);
  assert.ok(out.clusters.length >= 2, out.clusters.map((c) => c.time).join());
});

test('a recording from the program\'s window on a busy machine: new pictures of few bytes after the hold stay new', async () => {
  // numbered.webm exported under Original beside busy loops, the recorder's own bytes (sound on track 1, pictures on
  // track 2): the held frame 0, the recorder's repeat of it (17 bytes) at 198 ms, then frames 4 (73 bytes) and 12
  // (31 bytes) at 1319 and 1340 ms, 24 pictures of the clip's 90.
  const file = path.join(__dirname, '..', 'fixtures', 'webm-window-busy.webm');
  const input = fs.readFileSync(file);
  const had = kit.numberedPictures(file);
  assert.deepEqual(had.slice(0, 4).map((x) => x.n), [0, 0, 4, 12]);
  // The page drew the clip's pictures that the file holds (a draw the recorder dropped only makes an offset larger).
  const drawn = had.slice(2).map((x) => x.n * 1000 / 30);
  const facts = {};
  const outBlob = await finishWebm(new Blob([input], { type: 'video/webm' }), { end: 1000, next: drawn[0], drawn, stop: 3900 }, facts);
  const { lay, got } = await wellFormed(outBlob, input, 'the window\'s recording', 2);
  assert.deepEqual(facts, { seconds: lay.duration, frames: 24 });
  const saved = path.join(env.fx, 'busy-' + Date.now() + '.webm');
  fs.writeFileSync(saved, Buffer.from(await outBlob.arrayBuffer()));
  const shown = kit.numberedPictures(saved);
  assert.deepEqual(shown.map((x) => x.n), had.map((x) => x.n), 'the same pictures');
  // Frame 4 was captured late (frame 12 came 21 ms after it), and so was frame 12: the least offset over the
  // first second is frame 30's (1923 ms for its 1000 ms), so the lead cut is 923 ms; frame 30 sits at its clip time,
  // frames 4 and 12 a little after theirs, none before, and the repeat inside the held picture's time.
  assert.deepEqual(got.map((x) => x.t).slice(0, 6), [0, 198, 1319 - 923, 1340 - 923, 1628 - 923, 1000]);
  const firstSecond = shown.slice(2).filter((x) => x.t - shown[2].t < 1);
  const offsets = firstSecond.map((x) => x.t - x.n / 30);
  assert.ok(Math.min(...offsets) >= -0.002 && Math.min(...offsets) <= 0.002, offsets.map((o) => o.toFixed(3)).join(' '));
});

test('a recording from the program\'s window with pictures that share a time: finished, each picture in its order and time, the sound moved with them', async () => {
  // A clip like numbered.webm (each frame its number in 8 stripes), 4 s of 320 x 180 with a silent sound track,
  // exported under Original in the window beside 8 busy loops, the program and the loops at nice 10, load average
  // 48 (other work on the machine): the recorder's own bytes and the `after` the page passed to its finishing
  // step, taken at a breakpoint on that call (tests/fixtures/record-window-webm.js). 1 of 86 such exports wrote
  // pictures with one time. Sound on track 1, pictures on track 2: the held frame 0, frames 2 and 6 at 511 and
  // 639 ms, … and frames 106, 111 and 114 all at 5934 ms.
  const file = path.join(__dirname, '..', 'fixtures', 'webm-window-shared-times.webm');
  const input = fs.readFileSync(file);
  const after = JSON.parse(fs.readFileSync(file.replace(/\.webm$/, '.json'), 'utf8'));
  const had = kit.numberedPictures(file);
  assert.deepEqual(had.map((x) => x.n), [0, 2, 6, 29, 35, 46, 50, 55, 62, 67, 75, 84, 88, 92, 99, 106, 111, 114]);
  const raw = blocksOf(input).blocks;
  const rawPics = raw.filter((x) => x.track === 2);
  assert.deepEqual(rawPics.slice(-4).map((x) => x.t), [5830, 5934, 5934, 5934]);

  const facts = {};
  const outBlob = await finishWebm(new Blob([input], { type: 'video/webm' }), after, facts);
  const { lay, blocks, got } = await wellFormed(outBlob, input, 'shared times', 2);
  assert.deepEqual(facts, { seconds: lay.duration, frames: 18 });
  assert.ok(got[0].key && got[0].t === rawPics[0].t, 'the held key picture first, where it was');
  // One lead cut out: every picture after the held one moved back by it, the three that shared a time still at
  // one time, in their order; the sound of the lead gone, the rest moved back alike.
  const lead = rawPics[1].t - got[1].t;
  assert.ok(lead > 0, 'the held stretch is cut');
  assert.deepEqual(got.map((x) => x.t), rawPics.map((x, i) => (i ? x.t - lead : x.t)));
  assert.deepEqual(got.slice(-3).map((x) => [x.t, x.bytes]), rawPics.slice(-3).map((x) => [5934 - lead, x.bytes]));
  const sound = (list) => list.filter((x) => x.track === 1).map((x) => [x.t, x.bytes]);
  const kept = raw.filter((x) => x.track === 1 && x.t >= rawPics[0].t + lead);
  assert.deepEqual(sound(blocks), kept.map((x) => [x.t - lead, x.bytes]), 'the sound from the end of the lead on');
  assert.ok(kept.length > 0 && kept.length < raw.filter((x) => x.track === 1).length, 'the sound of the lead is gone');
  assert.ok(lay.duration * 1000 >= Math.max(...blocks.map((x) => x.t)), `${lay.duration} s`);

  // As a player shows it: the same frames in order, the last three at one time; in the first second after the
  // hold none before its clip time, the least late within a frame of it.
  const saved = path.join(env.fx, 'shared-' + Date.now() + '.webm');
  fs.writeFileSync(saved, Buffer.from(await outBlob.arrayBuffer()));
  const shown = kit.numberedPictures(saved);
  assert.deepEqual(shown.map((x) => x.n), had.map((x) => x.n), 'the same pictures');
  assert.equal(new Set(shown.slice(-3).map((x) => x.t)).size, 1, shown.slice(-3).map((x) => x.t).join());
  const offsets = shown.slice(1).filter((x) => x.t - shown[1].t < 1).map((x) => x.t - x.n / 30);
  assert.ok(offsets.every((o) => o >= -0.002) && Math.min(...offsets) <= 1 / 30, offsets.map((o) => o.toFixed(3)).join(' '));
});
