'use strict';
// Desktop add-on, second half: text rules, later texts, chip rule, style sheet, chrome removal,
// logo injection and logo click, one medium playing at a time, and the canvas-app gate.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const { openPage, html, KV } = require('./addon/util.js');
const { TEXTS, as } = require('./addon/texts.js');

let env;
before(async () => { env = await launch(); });
after(async () => { await env.close(); });

const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');

// The platform word the rules write: handed over by the host, "Windows" when it hands over none.
// Each run: the word set before the add-on (null: none) and the word the texts must show.
const PLATFORMS = [{ set: null, word: 'Windows' }, { set: 'Windows', word: 'Windows' }, { set: 'Linux', word: 'Linux' }];

for (const { set, word } of PLATFORMS) {
  const named = set === null ? 'no platform handed over' : `platform "${set}"`;

  test(`the 14 text rules, in order, on every text node of the body (${named})`, async () => {
    const body = TEXTS.map(([input], i) => `<p id="t${i}">${esc(input)}</p>`).join('') +
      '<p id="title" title=" im Browser">x</p><script id="sc">// läuft im Browser\n</script>';
    const { page, context } = await openPage(env, {
      url: '/fx/texts.html', platform: set,
      pages: { '/fx/texts.html': html(body, '<title>Läuft im Browser</title>') },
    });
    const got = await page.evaluate((n) => Array.from({ length: n }, (_, i) => document.getElementById('t' + i).firstChild.nodeValue), TEXTS.length);
    for (const [i, [input, want]] of TEXTS.entries()) assert.equal(got[i], as(want, word), `input ${JSON.stringify(input)}`);
    const rest = await page.evaluate(() => ({
      title: document.title, attr: document.getElementById('title').title, script: document.getElementById('sc').textContent,
    }));
    assert.deepEqual(rest, { title: 'Läuft im Browser', attr: ' im Browser', script: '// läuft in der App\n' });
    await context.close();
  });

  test(`a text node with a line break: rule 13 stops at it, rule 11 keeps the white space (${named})`, async () => {
    const { page, context } = await openPage(env, {
      url: '/fx/nl.html', platform: set,
      pages: { '/fx/nl.html': html('<div id="a">Erste Zeile\nZweite mit Mac-App.</div><div id="b">\n  Web · 1.0\n</div>') },
    });
    const r = await page.evaluate(() => [document.getElementById('a').textContent, document.getElementById('b').textContent]);
    assert.deepEqual(r, ['Erste Zeile', `\n  ${word} · 1.0.0\n`]);
    await context.close();
  });

  test(`chip rule: a .chip.b holding Webversion reads "${word} · 1.0.0"; other chips go through the text rules (${named})`, async () => {
    const { page, context } = await openPage(env, {
      url: '/fx/chip.html', platform: set,
      pages: {
        '/fx/chip.html': html('<span class="chip b" id="a">Webversion <i>1.0</i></span><span class="chip b" id="b">Web · 2.3</span>' +
          '<span class="chip" id="c">Webversion 1.0</span><span class="chip b" id="d">Mac · 1.0</span>'),
      },
    });
    const r = await page.evaluate(() => ['a', 'b', 'c', 'd'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(r, [`${word} · 1.0.0`, `${word} · 1.0.0`, 'Webversion 1.0', 'Mac · 1.0']);
    await context.close();
  });
}

test('the platform word is taken when the add-on starts: a page that sets it later changes nothing', async () => {
  const { page, context } = await openPage(env, {
    url: '/fx/late.html', platform: 'Linux',
    pages: { '/fx/late.html': html('<span class="chip b" id="a">Web · 1.0.0</span>', '<script>window.__vellorPlatform = "Amiga";</script>') },
  });
  assert.equal(await page.evaluate(() => document.getElementById('a').textContent), 'Linux · 1.0.0');
  await page.evaluate(() => { document.body.insertAdjacentHTML('beforeend', '<p id="b">Version 1.0 · Web</p>'); });
  assert.equal(await page.evaluate(() => document.getElementById('b').textContent), 'Version 1.0.0 · Linux');
  await context.close();
});

test('texts the page adds later are rewritten; text changed through a node\'s data is not', async () => {
  const { page, context } = await openPage(env, {
    url: '/fx/later.html',
    pages: {
      '/fx/later.html': html('<div id="box"><p id="p">fest</p></div>',
        '<script>window.__obs = []; var o = MutationObserver.prototype.observe;' +
        ' MutationObserver.prototype.observe = function (t, opts) { window.__obs.push([t.tagName, opts]); return o.call(this, t, opts); };</script>'),
    },
  });
  await page.evaluate(() => {
    const box = document.getElementById('box');
    const d = document.createElement('div');
    d.id = 'added';
    d.innerHTML = '<b>Version 1.0 · Web</b><span> im Browser</span>';
    box.appendChild(d);
    document.getElementById('p').textContent = 'Web · 1.1';
    box.appendChild(document.createTextNode('Browser-Version'));
    const q = document.createElement('q');
    q.id = 'q';
    q.setAttribute('title', ' im Browser');
    box.appendChild(q);
    window.__t = document.createElement('em');
    window.__t.id = 'data';
    window.__t.textContent = 'ruhig';
    box.appendChild(window.__t);
  });
  // a second step: the observer has run; now change the text node's own data and an attribute
  await page.evaluate(() => {
    window.__t.firstChild.data = 'Läuft im Browser';
    document.getElementById('q').setAttribute('title', 'Läuft im Browser');
  });
  const r = await page.evaluate(() => ({
    added: document.getElementById('added').textContent,
    p: document.getElementById('p').textContent,
    box: document.getElementById('box').lastChild.previousSibling.previousSibling.nodeValue,
    data: document.getElementById('data').textContent,
    title: document.getElementById('q').title,
    obs: window.__obs,
  }));
  assert.deepEqual(r, {
    added: 'Version 1.0.0 · Windows in der App',
    p: 'Windows · 1.0.0',
    box: 'Windows-Version',
    data: 'Läuft im Browser',
    title: 'Läuft im Browser',
    obs: [['BODY', { childList: true, subtree: true }]],
  });
  await context.close();
});

const STUDIO_LIKE = '<div class="back"><a href="../index.html">← zurück</a></div>' +
  '<main class="win" id="win"><div class="tb"><div class="l"><i></i><i></i><i></i></div><b>App</b></div>' +
  '<div class="body" id="wb">Inhalt</div></main>';
const STUDIO_CSS = '<style>body{margin:0;padding:16px;display:flex;background:radial-gradient(#2a1d42,#0d0d10)}' +
  '.win{width:min(1100px,100%);border-radius:12px;box-shadow:0 30px 80px #000;display:block}' +
  '.l{display:flex}.l i{display:block;width:12px;height:12px;background:#ff5f57}</style>';

test('style sheet: back link and dots hidden, plain background, card fills the window', async () => {
  const { page, context } = await openPage(env, { url: '/fx/look.html', pages: { '/fx/look.html': html(STUDIO_LIKE, STUDIO_CSS) } });
  const r = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const win = document.getElementById('win').getBoundingClientRect();
    return {
      back: cs('.back').display, dots: cs('.tb .l').display,
      body: [cs('body').paddingTop, cs('body').backgroundColor, cs('body').backgroundImage, cs('body').display],
      win: [win.width, win.height >= innerHeight, cs('.win').borderTopLeftRadius, cs('.win').boxShadow, cs('.win').display, cs('.win').flexDirection],
      grow: cs('.win>.body').flexGrow, width: innerWidth,
    };
  });
  assert.deepEqual(r, {
    back: 'none', dots: 'none',
    body: ['0px', 'rgb(28, 28, 30)', 'none', 'block'],
    win: [r.width, true, '0px', 'none', 'flex', 'column'],
    grow: '1', width: r.width,
  });
  await context.close();
});

test('__vellorCanvasApp before DOMContentLoaded: page keeps layout and texts; links and relay still work', async () => {
  const { page, context } = await openPage(env, {
    url: '/fx/canvas.html',
    pages: {
      '/fx/canvas.html': html(STUDIO_LIKE + '<p id="t">Läuft im Browser</p><a id="a" href="https://example.com/c">c</a>',
        STUDIO_CSS + '<script>window.__vellorCanvasApp = true;</script>'),
    },
  });
  const r = await page.evaluate(async () => {
    document.getElementById('a').click();
    const text = await (await fetch('/api/c')).text();
    return {
      t: document.getElementById('t').textContent, back: getComputedStyle(document.querySelector('.back')).display,
      radius: getComputedStyle(document.getElementById('win')).borderTopLeftRadius, styles: document.querySelectorAll('style').length,
      text, calls: window.__calls.map((c) => [c.c, c.a.url]),
    };
  });
  assert.deepEqual(r, {
    t: 'Läuft im Browser', back: 'block', radius: '12px', styles: 1, text: 'ok',
    calls: [['open_external', 'https://example.com/c'], ['kv_fetch', KV + '/api/c']],
  });
  await context.close();
});

test('__vellorCanvasApp set only after DOMContentLoaded does not stop the adaptation', async () => {
  const { page, context } = await openPage(env, {
    url: '/fx/late.html',
    pages: {
      '/fx/late.html': html('<p id="t">Läuft im Browser</p>',
        '<script>window.addEventListener("load", function () { window.__vellorCanvasApp = 1; });</script>'),
    },
  });
  assert.equal(await page.textContent('#t'), 'Läuft in der App');
  await context.close();
});

// Chrome removal: red dots of at most 16 px; their group hidden when it has at most 4 elements;
// wide rounded or shadowed ancestors flattened. Second pass at 600 ms (fake clock).
const CHROME_CSS = '<style>body{margin:8px;padding:20px}.card{width:800px;border-radius:14px;margin:30px;max-width:900px}' +
  '.shadow{width:700px;box-shadow:0 2px 9px #000}.narrow{width:400px;border-radius:8px}.plain{width:800px}' +
  '.red{display:inline-block;width:12px;height:12px;background:#ff5f57}.bigred{display:inline-block;width:20px;height:12px;background:#ff5f57}' +
  '.g{display:flex}</style>';

const FLAT = 'border-radius: 0px !important; box-shadow: none !important; max-width: none !important; width: 100% !important; margin: 0px !important;';

test('chrome(): imitated window buttons removed, wide rounded cards flattened, once more at 600 ms', async () => {
  const { page, context } = await openPage(env, {
    clock: true,
    url: '/fx/chrome.html',
    pages: {
      '/fx/chrome.html': html(
        '<div class="card" id="card"><div class="plain" id="plain"><div class="narrow" id="narrow"><div class="g" id="group">' +
        '<i class="red"></i><i></i><i></i></div></div></div></div>' +
        '<div class="g" id="many"><i class="red"></i><i></i><i></i><i></i><i></i></div>' +
        '<div class="g" id="bigwrap"><i class="bigred"></i></div>' +
        '<div id="later"></div>', CHROME_CSS),
    },
  });
  assert.deepEqual(await page.evaluate(() => {
    const s = (id) => document.getElementById(id).getAttribute('style') || '';
    return { card: s('card'), group: s('group'), narrow: s('narrow'), plain: s('plain'), many: s('many'), big: s('bigwrap'), body: document.body.getAttribute('style') };
  }), {
    card: FLAT, group: 'display: none !important;', narrow: '', plain: '', many: '', big: '',
    body: 'padding: 0px !important; margin: 0px !important;',
  });
  // a shadowed card that appears later is flattened by the pass at 600 ms, not before
  await page.evaluate(() => {
    document.getElementById('later').innerHTML = '<div class="shadow" id="shadow"><span class="g" id="g2"><i class="red"></i></span></div>';
  });
  await page.clock.runFor(599);
  assert.equal(await page.getAttribute('#shadow', 'style'), null);
  await page.clock.runFor(1);
  assert.equal(await page.getAttribute('#shadow', 'style'), FLAT);
  assert.equal(await page.getAttribute('#g2', 'style'), 'display: none !important;');
  await context.close();
});

// Logo injection cases: where the image is, how big, what src, where it sits in the tree.
const TINY = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==';
const LOGO = '/assets/logo-word-white.png';
const img = (src, style, extra = '') => `<img id="w" src="${src}" style="position:absolute;left:10px;${style}" ${extra}>`;
const LOGO_CASES = [
  ['word logo near the top', img(LOGO, 'top:10px;height:20px'), { h: 20, mark: '/assets/logo-mark-white.png' }],
  ['relative word logo src', img('../assets/logo-word-white.png?v=1', 'top:0;height:25px'), { h: 25, mark: '../assets/logo-mark-white.png?v=1' }],
  ['top edge at 139 px', img(LOGO, 'top:139px;height:14px'), { h: 14, mark: '/assets/logo-mark-white.png' }],
  ['top edge above the viewport', img(LOGO, 'top:-8px;height:20px'), { h: 20, mark: '/assets/logo-mark-white.png' }],
  ['top edge at 140 px', img(LOGO, 'top:140px;height:14px'), null],
  ['zero height', img(LOGO, 'top:10px;height:0'), null],
  ['data picture wider than 3.5', img(TINY, 'top:10px;width:36px;height:10px'), { h: 10, mark: '/assets/logo-mark-white.png' }],
  ['data picture exactly 3.5', img(TINY, 'top:10px;width:35px;height:10px'), null],
  ['other picture', img('/assets/logo-mark-white.png', 'top:10px;height:20px;width:100px'), null],
  ['in the footer', `<footer>${img(LOGO, 'top:10px;height:20px')}</footer>`, null],
  ['in a .f bar', `<div class="f">${img(LOGO, 'top:10px;height:20px')}</div>`, null],
  ['page has its own .vql', `<span class="vql"></span>${img(LOGO, 'top:10px;height:20px')}`, null],
];

for (const [name, body, want] of LOGO_CASES) {
  test(`logo injection: ${name}`, async () => {
    const { page, context } = await openPage(env, { url: '/fx/logo.html', pages: { '/fx/logo.html': html(`<div id="bar">${body}</div>`) } });
    await page.waitForFunction(() => document.getElementById('w').complete);
    const r = await page.evaluate(() => {
      const w = document.getElementById('w');
      const v = w.closest('span.vql');
      if (!v) return null;
      const m = w.nextElementSibling;
      return {
        tree: [v.parentNode.id || v.parentNode.tagName, w.parentNode.className, v.firstChild === w.parentNode, v.children.length],
        word: [w.className, w.style.height], mark: [m.tagName, m.className, m.alt, m.getAttribute('src'), m.style.height],
        count: document.querySelectorAll('.vql').length,
      };
    });
    if (!want) return assert.equal(r, null);
    const parent = body.includes('<footer') ? 'FOOTER' : 'bar';
    assert.deepEqual(r, {
      tree: [parent, 'flip', true, 1],
      word: ['face word', want.h + 'px'],
      mark: ['IMG', 'face mark', '', want.mark, +(want.h * 0.72).toFixed(4) + 'px'],
      count: 1,
    });
    await context.close();
  });
}

test('logo injection runs at 0, 800 and 2500 ms and 300 ms after a click; at most once', async () => {
  const { page, context } = await openPage(env, {
    clock: true, url: '/fx/logotime.html', pages: { '/fx/logotime.html': html('<div id="bar"></div><button id="b">x</button>') },
  });
  const add = (id) => page.evaluate((id) => {
    document.getElementById('bar').insertAdjacentHTML('beforeend',
      `<img id="${id}" src="/assets/logo-word-white.png" style="position:absolute;top:5px;left:300px;height:16px">`);
  }, id);
  const logos = () => page.evaluate(() => Array.from(document.querySelectorAll('.vql .word'), (e) => e.id));
  await add('a');
  await page.clock.runFor(799);
  assert.deepEqual(await logos(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await logos(), ['a']);
  await add('b');
  await page.clock.runFor(2000);
  assert.deepEqual(await logos(), ['a']);

  const { page: p2, context: c2 } = await openPage(env, {
    clock: true, url: '/fx/logotime.html', pages: { '/fx/logotime.html': html('<div id="bar"></div><button id="b">x</button>') },
  });
  await p2.clock.runFor(2500);
  await p2.evaluate(() => {
    document.getElementById('bar').innerHTML = '<img id="c" src="/assets/logo-word-white.png" style="position:absolute;top:5px;left:300px;height:16px">';
  });
  await p2.clock.runFor(5000);
  assert.equal(await p2.evaluate(() => document.querySelectorAll('.vql').length), 0);
  await p2.click('#b');
  await p2.clock.runFor(299);
  assert.equal(await p2.evaluate(() => document.querySelectorAll('.vql').length), 0);
  await p2.clock.runFor(1);
  assert.equal(await p2.evaluate(() => document.querySelectorAll('.vql .word#c').length), 1);
  await context.close();
  await c2.close();
});

test('injected logo: flips on hover; a click opens the maker site once, not the surrounding link', async () => {
  const { page, context } = await openPage(env, {
    url: '/fx/logoclick.html',
    pages: {
      '/fx/logoclick.html': html(
        '<a id="in" href="/fx/elsewhere.html"><img id="w" src="/assets/logo-word-white.png" style="height:20px"></a>' +
        '<a id="out" href="https://example.com/x"><img id="w2" src="' + TINY + '" style="height:20px;width:100px"></a>' +
        '<script>window.__pageSaw = 0; document.getElementById("w").addEventListener("click", function () { window.__pageSaw++; });</script>'),
    },
  });
  const cls = () => page.getAttribute('.vql', 'class');
  await page.hover('.vql');
  assert.equal(await cls(), 'vql vq-spin');
  await page.mouse.move(600, 600);
  assert.equal(await cls(), 'vql vq-unspin');
  await page.click('.vql');
  const r = await page.evaluate(() => ({ calls: window.__calls, at: location.pathname, saw: window.__pageSaw }));
  assert.equal(r.at, '/fx/logoclick.html');
  assert.equal(r.saw, 0);
  assert.equal(r.calls.length, 1);
  assert.equal(r.calls[0].c, 'open_external');
  assert.match(r.calls[0].a.url, /^https:\/\/[^/]+\/$/);
  assert.doesNotMatch(r.calls[0].a.url, /localhost/);
  await context.close();
});

test('a logo that is itself an outside link opens only the link address', async () => {
  const { page, context } = await openPage(env, {
    url: '/fx/logolink.html',
    pages: {
      '/fx/logolink.html': html('<a class="vql" id="logo" href="https://example.com/maker" target="_blank"><span class="flip">' +
        '<img class="face word" src="/assets/logo-word-white.png" style="height:14px"></span></a>'),
    },
  });
  await page.click('#logo img');
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls, [{ c: 'open_external', a: { url: 'https://example.com/maker' } }]);
  assert.equal(context.pages().length, 1);
  await context.close();
});

test('one medium at a time: starting one pauses the others that play; paused and detached ones stay as they are', async () => {
  const { page, context } = await openPage(env, { url: '/fx/media.html', pages: { '/fx/media.html': html('<div id="m"></div>') } });
  const r = await page.evaluate(async () => {
    // one second of silence as WAV
    const n = 8000, buf = new ArrayBuffer(44 + n), v = new DataView(buf);
    const w = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    w(0, 'RIFF'); v.setUint32(4, 36 + n, true); w(8, 'WAVEfmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true);
    v.setUint16(22, 1, true); v.setUint32(24, 8000, true); v.setUint32(28, 8000, true); v.setUint16(32, 1, true);
    v.setUint16(34, 8, true); w(36, 'data'); v.setUint32(40, n, true); new Uint8Array(buf, 44).fill(128);
    const url = URL.createObjectURL(new Blob([buf], { type: 'audio/wav' }));
    const make = (tag, inDoc) => {
      const e = document.createElement(tag); e.src = url; e.loop = true; e.muted = true;
      if (inDoc) document.getElementById('m').appendChild(e);
      return e;
    };
    const a = make('audio', true), b = make('video', true), c = make('audio', true), d = make('audio', false);
    const playing = () => [a, b, c, d].map((e) => !e.paused);
    await a.play();
    await d.play();
    const first = playing();
    await b.play();
    await new Promise((res) => setTimeout(res, 0));
    const second = playing();
    await a.play();
    await new Promise((res) => setTimeout(res, 0));
    return { first, second, third: playing() };
  });
  assert.deepEqual(r, {
    first: [true, false, false, true],
    second: [false, true, false, true],
    third: [true, false, false, true],
  });
  await context.close();
});
