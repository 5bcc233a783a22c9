'use strict';
// Which videos the window's web engine opens and plays: small clips made with ffmpeg in the common codecs
// and containers, each opened through the open button's file input. Prints the measured table.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./host-harness.js');

const V = {
  h264: ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
  // phones and Apple's tools tag HEVC as hvc1, ffmpeg as hev1
  hevc: ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-tag:v', 'hvc1', '-x265-params', 'log-level=error'],
  hev1: ['-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-x265-params', 'log-level=error'],
  vp8: ['-c:v', 'libvpx', '-deadline', 'realtime', '-b:v', '500k'],
  vp9: ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '500k'],
  av1: ['-c:v', 'libaom-av1', '-cpu-used', '8', '-b:v', '500k'],
  mpeg4: ['-c:v', 'mpeg4', '-q:v', '5'],
  prores: ['-c:v', 'prores_ks', '-profile:v', '0'],
};
const A = {
  aac: ['-c:a', 'aac', '-b:a', '64k'],
  mp3: ['-c:a', 'libmp3lame', '-b:a', '64k'],
  opus: ['-c:a', 'libopus', '-b:a', '64k'],
  vorbis: ['-c:a', 'libvorbis'],
  pcm: ['-c:a', 'pcm_s16le'],
  none: ['-an'],
};
// video, sound, container extension; whether it opens and plays, and whether its sound is decoded. The
// engine has no decoder for HEVC, MPEG-4 Part 2 or ProRes pictures; such a file with sound the engine can play
// loads as sound alone, which the studio refuses like any unreadable video.
const CASES = [
  ['h264', 'aac', 'mp4', true, true],
  ['h264', 'aac', 'mov', true, true],
  ['h264', 'aac', 'mkv', true, true],
  ['h264', 'mp3', 'mp4', true, true],
  ['h264', 'opus', 'mp4', true, true],
  ['h264', 'pcm', 'mov', true, true],
  ['hevc', 'aac', 'mp4', false, false],
  ['hevc', 'aac', 'mov', false, false],
  ['hevc', 'aac', 'mkv', false, false],
  ['hev1', 'aac', 'mp4', false, false],
  ['hevc', 'none', 'mp4', false, false],
  ['vp8', 'vorbis', 'webm', true, true],
  ['vp9', 'opus', 'webm', true, true],
  ['vp9', 'opus', 'mp4', true, true],
  ['vp9', 'opus', 'mkv', true, true],
  ['av1', 'opus', 'webm', true, true],
  ['av1', 'opus', 'mp4', true, true],
  ['mpeg4', 'aac', 'mp4', false, false],
  ['mpeg4', 'mp3', 'mov', false, false],
  ['prores', 'pcm', 'mov', false, false],
];

const skip = h.skipReason() || false;

test('videos in the common codecs and containers: which open and play, with sound', { skip }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vf-formats-'));
  const s = await h.studioSession();
  try {
    const files = CASES.map(([v, a, ext]) => {
      const file = path.join(dir, `${v}-${a}.${ext}`);
      execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', 'testsrc2=s=320x180:r=30:d=2', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=2',
        '-map', '0:v', ...(a === 'none' ? [] : ['-map', '1:a']), ...V[v], ...A[a], '-shortest', file]);
      return file;
    });
    const { page } = s;
    // The studio keeps its video element to itself: note every one it makes.
    // Every write of the status line is counted: a refusal leaves its message there until the next good file.
    await page.evaluate(`(() => { window.__v = []; const make = document.createElement.bind(document);
      document.createElement = (tag, o) => { const e = make(tag, o); if (String(tag).toLowerCase() === 'video') window.__v.push(e); return e; };
      window.__st = 0; new MutationObserver(() => window.__st++).observe(document.getElementById('st'),
        { childList: true, characterData: true, subtree: true, attributes: true }); })()`);
    await page.send('DOM.enable');
    const rows = [];
    for (const [i, file] of files.entries()) {
      const name = path.basename(file);
      const { root } = await page.send('DOM.getDocument');
      const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#file' });
      const writes = await page.evaluate('window.__st');
      await page.send('DOM.setFileInputFiles', { nodeId, files: [file] });
      // Opened (its name in the badge) or refused (an error written to the status line since).
      const first = await h.waitFor(() => page.evaluate(`(() => {
        const st = document.getElementById('st'), v = window.__v[${i}];
        if (document.getElementById('badge').textContent.startsWith(${JSON.stringify(name + ' · ')}) ||
          (window.__st > ${writes} && st.classList.contains('er')))
          return { t: v ? v.currentTime : 0, frames: v ? v.webkitDecodedFrameCount : 0 };
        return null; })()`), name, { limitMs: 30000 });
      const now = () => page.evaluate(`(() => { const v = window.__v[${i}], st = document.getElementById('st');
        return { badge: document.getElementById('badge').textContent,
          error: window.__st > ${writes} && st.classList.contains('er') ? st.textContent : '',
          t: v ? v.currentTime : 0, frames: v ? v.webkitDecodedFrameCount : 0, sound: v ? v.webkitAudioDecodedByteCount : 0,
          made: window.__v.length }; })()`);
      const plays = (r) => r.badge.startsWith(name + ' · ') && !r.error && r.frames > first.frames + 3 && r.t !== first.t;
      // Playing: more pictures decoded and the time moved on (given time on a loaded machine); refused at once.
      let r = await now();
      if (plays(r) || !r.error) r = await h.waitFor(async () => { const x = await now(); return plays(x) && x.sound > 0 && x; },
        `${name} to play`, { limitMs: 15000 }).catch(now);
      const opens = plays(r);
      rows.push({ name, opens, sound: opens && r.sound > 0, error: r.error, made: r.made, badge: r.badge });
    }
    t.diagnostic('| file | opens and plays | sound decoded | status |');
    for (const r of rows) t.diagnostic(`| ${r.name} | ${r.opens ? 'yes' : 'no'} | ${r.sound ? 'yes' : 'no'} | ${r.error} |`);
    for (const [i, [v, a, ext, opens, sound]] of CASES.entries()) {
      const r = rows[i];
      assert.equal(r.made, i + 1, `${r.name} was opened as a video`);
      assert.deepEqual([r.opens, r.sound], [opens, sound], `${r.name}: ${JSON.stringify(r)}`);
      if (!opens) {
        assert.equal(r.error, 'Dieses Video kann hier nicht gelesen werden. MP4 (H.264) oder MOV funktionieren am besten.', r.name);
        assert.ok(!r.badge.startsWith(r.name), `${r.name}: the previous source stays (${r.badge})`);
      }
    }
  } finally {
    await s.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
