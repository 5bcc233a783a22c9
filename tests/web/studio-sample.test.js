'use strict';
// The built-in sample picture: its size, its fixed parts and its random parts.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const h = require('./studio/helpers.js');

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.close(); });

// Loads the studio with Math.random returning one constant, and reads the sample through "Original".
async function sampleWith(value) {
  const s = await h.openStudio(app, { init: [`Math.random = () => ${value};`] });
  try {
    assert.deepEqual(await h.previewSize(s.page), [1600, 1000]);
    return await s.page.evaluate(() => {
      const cv = document.getElementById('gl');
      const gl = cv.getContext('webgl');
      const rows = (y0, y1) => { // rows y0..y1 counted from the top, as one digest
        const n = (y1 - y0 + 1) * 1600 * 4;
        const px = new Uint8Array(n);
        gl.readPixels(0, 1000 - 1 - y1, 1600, y1 - y0 + 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        let hash = 2166136261;
        let opaque = true;
        for (let i = 0; i < n; i++) {
          hash = Math.imul(hash ^ px[i], 16777619);
          if (i % 4 === 3 && px[i] !== 255) opaque = false;
        }
        return { hash: hash >>> 0, opaque };
      };
      const at = (x, y) => {
        const px = new Uint8Array(4);
        gl.readPixels(x, 1000 - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
        return Array.from(px.slice(0, 3));
      };
      return {
        top: rows(2, 225), // above every disc (y >= 226) and silhouette (y >= 736)
        band: rows(226, 724),
        points: { bg: at(100, 5), light: at(800, 40), headLow: at(320, 890), headHigh: at(350, 770), bodyLow: at(300, 990) },
      };
    });
  } finally { await s.close(); }
}

test('the sample is 1600 × 1000 and opaque; only discs and silhouettes change between starts', async () => {
  const low = await sampleWith(0);
  const high = await sampleWith(0.99999);
  assert.ok(low.top.opaque && low.band.opaque);
  assert.equal(low.top.hash, high.top.hash, 'background, beams and light sources are the same on every start');
  assert.notEqual(low.band.hash, high.band.hash, 'the discs and silhouettes move with the random numbers');
  const near = (a, b, tol = 2) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
  // Background near the top-left corner: the gradient's first stop, #0d0716 (an opaque canvas, not black).
  assert.ok(near(low.points.bg, [13, 7, 22]), `background ${low.points.bg}`);
  assert.deepEqual(low.points.light, [255, 255, 255]);
  // Silhouettes, "#040306": random 0 puts head 5 at (320, 890); random near 1 at (350, 770).
  assert.ok(near(low.points.headLow, [4, 3, 6]) && near(low.points.bodyLow, [4, 3, 6]), JSON.stringify(low.points));
  assert.ok(near(high.points.headHigh, [4, 3, 6]), JSON.stringify(high.points));
  assert.ok(!near(low.points.headHigh, [4, 3, 6], 10), 'nothing dark there with the low heads');
});
