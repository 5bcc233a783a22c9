'use strict';
// The desktop add-on on the real studio page: what it changes, and what it leaves alone.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, STUDIO } = require('./harness.js');
const { openPage, BRIDGE, ADDON } = require('./addon/util.js');

let env;
let S;
before(async () => {
  // The add-on's work does not depend on the renderer; without WebGL the page stays idle and quick.
  env = await launch({ args: ['--disable-3d-apis'] });
  S = await openPage(env, { url: STUDIO });
});
after(async () => { await env.close(); });

test('studio texts: chip and footer read Windows, nothing else changed', async () => {
  const r = await S.page.evaluate(() => ({
    chip: document.getElementById('ver').textContent,
    footer: document.getElementById('fv').textContent,
    back: document.querySelector('.back a').textContent,
    badge: document.getElementById('badge').textContent,
    open: document.getElementById('open').textContent,
    title: document.title,
  }));
  assert.deepEqual(r, {
    chip: 'Windows · 1.0.0',
    footer: 'Vellor Filters · Version 1.0.0 · Windows',
    back: '← wolkenbucht',
    badge: 'Beispielbild · Video oder Foto hier ablegen',
    open: 'Video oder Foto öffnen',
    title: 'Vellor Filters – Orvantek',
  });
});

test('studio look: no back link, no dots, plain page, card filling the window', async () => {
  const r = await S.page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const win = document.querySelector('.win').getBoundingClientRect();
    const body = document.querySelector('.win>.body').getBoundingClientRect();
    const foot = document.querySelector('.f').getBoundingClientRect();
    return {
      back: cs('.back').display, dots: cs('.tb .l').display,
      dotsGroup: document.querySelector('.tb .l').getAttribute('style'),
      page: [cs('body').paddingTop, cs('body').paddingBottom, cs('body').backgroundColor, cs('body').backgroundImage, cs('body').display],
      card: [win.left, win.top, win.width === innerWidth, win.height >= innerHeight, cs('.win').borderTopLeftRadius, cs('.win').boxShadow],
      fills: Math.abs(foot.bottom - win.bottom) < 1 && body.height > 0,
      flip: cs('#logo .flip').placeItems,
      faces: [cs('#logo .word').height, cs('#logo .mark').height],
      logos: document.querySelectorAll('.vql').length,
    };
  });
  assert.deepEqual(r, {
    back: 'none', dots: 'none', dotsGroup: 'display: none !important;',
    page: ['0px', '0px', 'rgb(28, 28, 30)', 'none', 'block'],
    card: [0, 0, true, true, '0px', 'none'],
    fills: true,
    flip: 'center start',
    faces: ['14px', '10px'],
    logos: 1,
  });
});

test('a click on the studio logo hands exactly one address to the opener and opens no window', async () => {
  await S.page.evaluate(() => { window.__calls.length = 0; });
  const box = await S.page.locator('#logo').boundingBox();
  await S.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const calls = await S.page.evaluate(() => window.__calls);
  const href = await S.page.getAttribute('#logo', 'href');
  assert.match(href, /^https:\/\//);
  assert.deepEqual(calls, [{ c: 'open_external', a: { url: href } }]);
  assert.equal(S.context.pages().length, 1);
});

test('the no-recorder message of a video export reads "auf diesem PC", file names in the badge too', async () => {
  // A web view without MediaRecorder, with WebGL (the export needs the renderer), textures held small.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'addon-studio-'));
  const file = path.join(dir, 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=blue:s=64x48:r=10', '-t', '1',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', file]);
  const gl = await launch();
  try {
    const context = await gl.browser.newContext({ viewport: { width: 900, height: 700 } });
    const page = await context.newPage();
    await page.addInitScript({ content: BRIDGE });
    await page.addInitScript({ content: ADDON });
    await page.addInitScript({ content: `delete window.MediaRecorder;
      var gp = WebGLRenderingContext.prototype.getParameter;
      WebGLRenderingContext.prototype.getParameter = function (p) { return p === this.MAX_TEXTURE_SIZE ? 256 : gp.call(this, p); };` });
    await page.goto(STUDIO);
    await page.waitForFunction(() => document.getElementById('cur').textContent !== '', null, { polling: 50 });
    await page.setInputFiles('#file', { name: 'Urlaub im Browser.mp4', mimeType: 'video/mp4', buffer: fs.readFileSync(file) });
    await page.waitForFunction(() => document.getElementById('go').textContent === 'Video exportieren', null, { polling: 50 });
    await page.evaluate(() => document.getElementById('go').click());
    await page.waitForFunction(() => document.getElementById('st').textContent !== '', null, { polling: 50 });
    const r = await page.evaluate(() => ({
      st: document.getElementById('st').textContent, cls: document.getElementById('st').className,
      badge: document.getElementById('badge').textContent,
    }));
    assert.deepEqual(r, {
      st: 'Video-Export geht auf diesem PC nicht. Bitte Safari oder Chrome nutzen.',
      cls: 'st er',
      badge: 'Urlaub in der App.mp4 · 64×48',
    });
  } finally {
    await gl.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A small HEIC photo, made here with ImageMagick (built with libheif on Debian): neither engine decodes HEIC.
function heic(dir) {
  const file = path.join(dir, 'Handyfoto.heic');
  execFileSync('convert', ['-size', '64x48', 'xc:#3366cc', file]);
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 4, 12), 'ftypheic', 'a HEIC file');
  return b;
}

test('a HEIC photo: with the add-on the message names only JPG and PNG; the page alone keeps its own text', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'addon-heic-'));
  const gl = await launch();
  try {
    const buffer = heic(dir);
    const cases = [
      { addon: true, text: 'Dieses Bild kann hier nicht gelesen werden. JPG oder PNG funktionieren.' },
      { addon: false, text: 'Dieses Bild kann hier nicht gelesen werden. JPG, PNG oder HEIC funktionieren.' },
    ];
    for (const c of cases) {
      const context = await gl.browser.newContext({ viewport: { width: 900, height: 700 } });
      const page = await context.newPage();
      if (c.addon) {
        await page.addInitScript({ content: BRIDGE });
        await page.addInitScript({ content: ADDON });
      }
      await page.addInitScript({ content: `var gp = WebGLRenderingContext.prototype.getParameter;
        WebGLRenderingContext.prototype.getParameter = function (p) { return p === this.MAX_TEXTURE_SIZE ? 256 : gp.call(this, p); };` });
      await page.goto(STUDIO);
      await page.waitForFunction(() => document.getElementById('cur').textContent !== '', null, { polling: 50 });
      for (const type of ['image/heic', '']) { // as a file chooser names it, and as a drop may (no type)
        await page.evaluate(() => { document.getElementById('st').textContent = ''; });
        await page.setInputFiles('#file', { name: 'Handyfoto.heic', mimeType: type || 'application/octet-stream', buffer });
        await page.waitForFunction(() => document.getElementById('st').textContent !== '', null, { polling: 50 });
        const r = await page.evaluate(() => ({
          st: document.getElementById('st').textContent, cls: document.getElementById('st').className,
          badge: document.getElementById('badge').textContent,
        }));
        assert.deepEqual(r, { st: c.text, cls: 'st er', badge: 'Beispielbild · Video oder Foto hier ablegen' },
          `${c.addon ? 'with' : 'without'} the add-on, type "${type}"`);
      }
      await context.close();
    }
  } finally {
    await gl.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
