(function () {
  // Desktop add-on: injected by the host at document start into the main frame of every page.
  // Kept ASCII-only (non-ASCII characters written as \u escapes) because the host compiles it in as text.
  if (window.__vellorWin) return;
  window.__vellorWin = 1;

  // Must equal the relay's allowed prefix without its last "/"; a CTest checks the two agree.
  var KV = 'https://kv-portal.wolkenbucht.orvantek.studio';
  var SITE = 'https://orvantek.studio/';
  var pageOpen = window.open;
  var pageFetch = window.fetch;
  var started = false;
  // The platform the texts name: the host sets it before this script runs; a host that sets none is the
  // Windows one.
  var OS = typeof window.__vellorPlatform === 'string' && window.__vellorPlatform ? window.__vellorPlatform : 'Windows';

  function inv(c, a) {
    var b = window.__HOST_BRIDGE__;
    if (!b || typeof b.sendCommand !== 'function') throw new Error('__HOST_BRIDGE__ fehlt');
    return b.sendCommand(c, a);
  }

  function ext(u) {
    var p;
    try {
      p = new URL(u, location.href);
    } catch (e) {
      return null;
    }
    if (/^https?:$/.test(p.protocol) && !/(^|\.)localhost$/.test(p.hostname)) return p.href;
    return null;
  }

  function openExt(u) {
    try {
      inv('open_external', { url: u });
    } catch (e) {}
  }

  window.open = function (u) {
    var x = ext(u);
    if (x) {
      openExt(x);
      return null;
    }
    return pageOpen.apply(window, arguments);
  };

  // Capture phase on the document: runs before the page's own listeners and before the logo rule.
  document.addEventListener('click', function (e) {
    var t = e.target, a, x;
    if (!t || typeof t.closest !== 'function') return;
    a = t.closest('a[href]');
    if (!a) return;
    x = ext(a.getAttribute('href'));
    if (x && !a.hasAttribute('download')) {
      e.preventDefault();
      openExt(x);
    }
  }, true);

  function toResponse(r) {
    var s = atob(r.body), n = s.length, bytes = new Uint8Array(n), i;
    for (i = 0; i < n; i++) bytes[i] = s.charCodeAt(i);
    // These statuses may not carry a body; the platform would refuse to build the Response.
    if (r.status === 204 || r.status === 205 || r.status === 304) bytes = null;
    return new Response(bytes, { status: r.status, headers: r.headers });
  }

  window.fetch = function (input, init) {
    var u, p, method, body, headers;
    try {
      u = typeof input === 'string' ? input : (input && input.url ? input.url : String(input));
      p = new URL(u, location.href);
      if (p.origin === location.origin && /^\/(api|\.netlify)\//.test(p.pathname)) {
        init = init || {};
        method = (init.method || input.method || 'GET').toUpperCase();
        body = typeof init.body === 'string' ? init.body : null;
        headers = {};
        try {
          new Headers(init.headers || {}).forEach(function (v, k) {
            headers[k] = v;
          });
        } catch (e) {
          headers = {};
        }
        return inv('kv_fetch', {
          url: KV + p.pathname + p.search,
          method: method,
          body: body,
          headers: headers
        }).then(toResponse);
      }
    } catch (e) {}
    return pageFetch.apply(this, arguments);
  };

  // Desktop adaptation.

  var CSS =
    '.back,.vq-back,.vq-wa{display:none!important}' +
    'body{padding:0!important;background:#1C1C1E!important;background-image:none!important;' +
    'display:block!important;min-height:100vh}' +
    '.win{width:100%!important;max-width:none!important;min-height:100vh;border-radius:0!important;' +
    'box-shadow:none!important;display:flex!important;flex-direction:column}' +
    '.tb .l{display:none!important}' +
    '.win>.body{flex:1}' +
    '.vql{cursor:pointer;display:inline-block;perspective:700px;line-height:0;vertical-align:middle}' +
    '.vql .flip{display:grid;place-items:center start;transform-style:preserve-3d}' +
    '.vql .face{grid-area:1/1;width:auto!important;max-width:none!important}' +
    '.vql .face.mark{justify-self:center;opacity:0}' +
    '.vql.vq-spin .flip{animation:vqspin .85s linear forwards}' +
    '.vql.vq-spin .word{animation:vqhideA .85s linear forwards}' +
    '.vql.vq-spin .mark{animation:vqshowA .85s linear forwards}' +
    '.vql.vq-unspin .flip{animation:vqspinBack .85s linear forwards}' +
    '.vql.vq-unspin .word{animation:vqshowB .85s linear forwards}' +
    '.vql.vq-unspin .mark{animation:vqhideB .85s linear forwards}' +
    '@keyframes vqspin{from{transform:rotateY(0deg)}to{transform:rotateY(360deg)}}' +
    '@keyframes vqspinBack{from{transform:rotateY(360deg)}to{transform:rotateY(0deg)}}' +
    '@keyframes vqhideA{0%,24.9%{opacity:1}25%,100%{opacity:0}}' +
    '@keyframes vqshowA{0%,24.9%{opacity:0}25%,100%{opacity:1}}' +
    '@keyframes vqhideB{0%,74.9%{opacity:1}75%,100%{opacity:0}}' +
    '@keyframes vqshowB{0%,74.9%{opacity:0}75%,100%{opacity:1}}';

  var RULES = [
    [/Version 1\.0(\.[01])?(?![.\d])/g, 'Version 1.0.0'],
    [/(Version [0-9.]+) \u00b7 (Web|Browser)\b/g, '$1 \u00b7 ' + OS],
    [/Webversion[.:]\s*/g, ''],
    [/ Die Mac-App [^.]*\./g, ''],
    [/in (diesem|deinem) Browser/g, 'auf diesem PC'],
    [/ im Browser/g, ' in der App'],
    [/ \(Internet oder Browser blockiert die Anfrage\)/g, ' (bitte Internet pr\u00fcfen)'],
    [/ und Chrome oder Safari nutzen/g, ''],
    [/\u00b7 Windows \u00b7 macOS/g, '\u00b7 ' + OS],
    [/\u00b7 macOS \u00b7 Windows/g, '\u00b7 ' + OS],
    // Whole text only, once: a bare platform chip such as "Web \u00b7 1.0.0".
    [/^(\s*)(Web|Browser|macOS) \u00b7 (\d+\.\d+(\.\d+)?)(\s*)$/, '$1' + OS + ' \u00b7 1.0.0$5'],
    [/Browser-Version/g, OS + '-Version'],
    [/\s*[^.!?\n]*Mac-App[^.!?\n]*[.!?]/g, ''],
    // This engine has no HEIC decoder: the studio's picture message names only what opens here.
    [/JPG, PNG oder HEIC funktionieren\./g, 'JPG oder PNG funktionieren.']
  ];

  function fix(n) {
    var w = document.createTreeWalker(n, NodeFilter.SHOW_TEXT), t, v, i;
    while ((t = w.nextNode())) {
      v = t.nodeValue;
      for (i = 0; i < RULES.length; i++) v = v.replace(RULES[i][0], RULES[i][1]);
      if (v !== t.nodeValue) t.nodeValue = v;
    }
  }

  function flat(el, k, v) {
    el.style.setProperty(k, v, 'important');
  }

  // Imitated window buttons are recognised by the red of their close dot.
  function chrome() {
    try {
      var all = document.body.querySelectorAll('*'), i, c, p, el, cs;
      for (i = 0; i < all.length; i++) {
        c = all[i];
        if (!(c.offsetWidth <= 16) || getComputedStyle(c).backgroundColor !== 'rgb(255, 95, 87)') continue;
        p = c.parentElement;
        if (p && p.children.length <= 4) flat(p, 'display', 'none');
        for (el = c; el && el !== document.body; el = el.parentElement) {
          if (!(el.offsetWidth > 500)) continue;
          cs = getComputedStyle(el);
          if (parseFloat(cs.borderTopLeftRadius) > 0 || cs.boxShadow !== 'none') {
            flat(el, 'border-radius', '0');
            flat(el, 'box-shadow', 'none');
            flat(el, 'max-width', 'none');
            flat(el, 'width', '100%');
            flat(el, 'margin', '0');
          }
        }
      }
      flat(document.body, 'padding', '0');
      flat(document.body, 'margin', '0');
    } catch (e) {}
  }

  function logoSpin() {
    if (document.querySelector('.vql')) return;
    var imgs = document.getElementsByTagName('img'), i, im, r, s, found = null, h, v, f, m;
    for (i = 0; i < imgs.length; i++) {
      im = imgs[i];
      if (im.closest('.vql,.f,footer')) continue;
      r = im.getBoundingClientRect();
      if (!(r.height > 0) || !(r.top < 140)) continue;
      s = im.getAttribute('src') || '';
      if (s.indexOf('logo-word-white') >= 0 || (s.indexOf('data:image') === 0 && r.width / r.height > 3.5)) {
        found = im;
        break;
      }
    }
    if (!found) return;
    h = r.height;
    v = document.createElement('span');
    v.className = 'vql';
    f = document.createElement('span');
    f.className = 'flip';
    v.appendChild(f);
    m = document.createElement('img');
    m.src = s.indexOf('logo-word-white') >= 0 ? s.replace('logo-word-white', 'logo-mark-white') : '/assets/logo-mark-white.png';
    m.alt = '';
    m.className = 'face mark';
    m.style.height = h * 0.72 + 'px';
    found.parentNode.insertBefore(v, found);
    f.appendChild(found);
    found.classList.add('face', 'word');
    found.style.height = h + 'px';
    f.appendChild(m);
    v.addEventListener('mouseenter', function () {
      v.classList.remove('vq-unspin');
      v.classList.add('vq-spin');
    });
    v.addEventListener('mouseleave', function () {
      if (!v.classList.contains('vq-spin')) return;
      v.classList.remove('vq-spin');
      void v.offsetWidth;
      v.classList.add('vq-unspin');
    });
  }

  function desktop() {
    var st, chips, i;
    if (started) return;
    started = true;

    st = document.createElement('style');
    st.textContent = CSS;
    document.head.appendChild(st);

    chips = document.querySelectorAll('.chip.b');
    for (i = 0; i < chips.length; i++) {
      if (chips[i].textContent.indexOf('Webversion') >= 0) chips[i].textContent = OS + ' \u00b7 1.0.0';
    }

    fix(document.body);
    // Only added nodes: text changed through a node's data stays as the page wrote it.
    new MutationObserver(function (recs) {
      var i, j, a;
      for (i = 0; i < recs.length; i++) {
        for (j = 0; j < recs[i].addedNodes.length; j++) {
          a = recs[i].addedNodes[j];
          if (a.nodeType === 1) fix(a);
          else if (a.nodeType === 3 && a.parentNode) fix(a.parentNode);
        }
      }
    }).observe(document.body, { childList: true, subtree: true });

    chrome();
    setTimeout(chrome, 600);

    // The link rule runs first and cancels clicks on a logo that is an outside link,
    // so a cancelled click is not opened a second time here.
    document.addEventListener('click', function (e) {
      var t = e.target, was;
      if (!t || typeof t.closest !== 'function' || !t.closest('.vql')) return;
      was = e.defaultPrevented;
      e.preventDefault();
      e.stopPropagation();
      if (!was) openExt(SITE);
    }, true);

    // "play" does not bubble; capture on the document sees every media element in it.
    document.addEventListener('play', function (e) {
      var t = e.target, all, i;
      if (!t || !/^(AUDIO|VIDEO)$/.test(t.tagName)) return;
      all = document.querySelectorAll('audio,video');
      for (i = 0; i < all.length; i++) {
        if (all[i] !== t && !all[i].paused) all[i].pause();
      }
    }, true);

    logoSpin();
    setTimeout(logoSpin, 800);
    setTimeout(logoSpin, 2500);
    document.addEventListener('click', function () {
      setTimeout(logoSpin, 300);
    });
  }

  function start() {
    if (!window.__vellorCanvasApp) desktop();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
