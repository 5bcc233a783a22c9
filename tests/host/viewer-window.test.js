'use strict';
// The preview in the program's own window, restyled by the desktop add-on: the whole picture inside the
// viewer, scaled down, centred, its aspect ratio kept, for the sample and a portrait photo, maximized and
// after the window has been restored and resized.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;
let session, page, win;

before(async () => {
  if (skip) return;
  session = await h.studioSession();
  page = session.page;
  win = await h.waitFor(() => h.findWindow(session.display.display), 'the window');
});

after(async () => {
  if (session) await session.close();
});

const GEOMETRY = `(function () {
  var v = document.getElementById('viewer'), c = document.getElementById('gl');
  var vr = v.getBoundingClientRect(), cr = c.getBoundingClientRect();
  return {
    inner: { x: vr.left + v.clientLeft, y: vr.top + v.clientTop, w: v.clientWidth, h: v.clientHeight },
    box: { x: cr.left, y: cr.top, w: cr.width, h: cr.height },
    draw: { w: c.width, h: c.height },
    objectFit: getComputedStyle(c).objectFit,
    desktopSheet: Array.prototype.some.call(document.querySelectorAll('style'), function (s) {
      return s.textContent.indexOf('.vq-wa') >= 0; }),
    viewport: [innerWidth, innerHeight]
  };
})()`;

// Waits until the preview has its drawing size `draw` and fits the viewer's inner box.
async function fits(draw, what) {
  let g;
  const ok = (x) => {
    const { inner, box } = x;
    if (x.draw.w !== draw.w || x.draw.h !== draw.h || x.objectFit !== 'fill' || !x.desktopSheet) return false;
    const scale = Math.min(1, inner.w / draw.w, inner.h / draw.h);
    return box.x >= inner.x - 0.5 && box.y >= inner.y - 0.5 &&
      box.x + box.w <= inner.x + inner.w + 0.5 && box.y + box.h <= inner.y + inner.h + 0.5 &&
      Math.abs(box.x + box.w / 2 - (inner.x + inner.w / 2)) <= 1 && Math.abs(box.y + box.h / 2 - (inner.y + inner.h / 2)) <= 1 &&
      Math.abs(box.w - draw.w * scale) <= 1 && Math.abs(box.h - draw.h * scale) <= 1 &&
      Math.abs(box.w / box.h - draw.w / draw.h) <= 0.01 * (draw.w / draw.h);
  };
  await h.waitFor(async () => ok((g = await page.evaluate(GEOMETRY))), what, { limitMs: 90000 })
    .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(g)}`); });
  return g;
}

test('the sample and a portrait photo fit the viewer whole, maximized and after a resize', { skip }, async () => {
  const env = session.display.env;
  const maximized = await fits({ w: 1600, h: 1000 }, 'the sample to fit the maximized window');
  // Held by the viewer's height: the picture touches its top and bottom.
  assert.ok(Math.abs(maximized.box.h - maximized.inner.h) <= 1, JSON.stringify(maximized));

  // A 500 x 800 photo, dropped on the viewer.
  await h.dropPhoto(page, { name: 'hoch.png', width: 500, height: 800, color: '#c82828' });
  await fits({ w: 500, h: 800 }, 'the photo to fit the maximized window');

  // Restored and made narrow and tall: the photo is held by the viewer's height still, the sample then too.
  assert.equal((await page.sendCommand('window.internal_toggle_maximize', {})).ok, true);
  await h.waitFor(async () => !(await page.sendCommand('window.is_maximized', {})).value, 'the window to be restored');
  execFileSync('xdotool', ['windowsize', win, '1000', '700'], { env });
  await h.waitFor(() => page.evaluate('innerWidth === 1000 && innerHeight === 700'), 'the page at 1000 x 700');
  const small = await fits({ w: 500, h: 800 }, 'the photo to fit the resized window');
  assert.ok(Math.abs(small.box.h - small.inner.h) <= 1, JSON.stringify(small));
});
