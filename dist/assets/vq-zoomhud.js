/* Zoom pill: shows the page zoom level for a moment whenever it changes. Computers only. */
(function () {
  var LV = [25, 33, 50, 63, 67, 75, 80, 85, 90, 100, 110, 115, 125, 150, 175, 200, 250, 300, 400, 500];
  var last, t = 0, pill, num, word;

  // Touch devices zoom by pinching and small windows have no room for it: stay out for good.
  if (!window.matchMedia || !window.matchMedia('(pointer:fine)').matches || window.innerWidth <= 900) return;

  var CSS =
    '.vq-zoomhud{position:fixed;z-index:100000;top:calc(env(safe-area-inset-top,0px) + 14px);right:16px;' +
    'display:flex;align-items:center;gap:8px;padding:7px 12px 7px 10px;border-radius:999px;' +
    'background:rgba(24,24,24,.78);-webkit-backdrop-filter:saturate(180%) blur(16px);' +
    'backdrop-filter:saturate(180%) blur(16px);border:1px solid rgba(255,255,255,.12);color:#fff;' +
    'font-family:"Benzin","Helvetica Neue",Helvetica,Arial,sans-serif;font-size:11px;letter-spacing:.08em;' +
    'line-height:1.2;pointer-events:none;opacity:0;transform:translateY(-6px);' +
    'transition:opacity .3s cubic-bezier(.22,.61,.36,1),transform .3s cubic-bezier(.22,.61,.36,1)}' +
    '.vq-zoomhud.on{opacity:1;transform:none}' +
    '.vq-zoomhud i{width:6px;height:6px;border-radius:50%;background:#8567ab;display:block}' +
    '.vq-zoomhud small{font-family:-apple-system,BlinkMacSystemFont,"Helvetica Neue",Arial,sans-serif;' +
    'font-size:10px;letter-spacing:.02em;color:rgba(255,255,255,.55);text-transform:none}' +
    '@media print{.vq-zoomhud{display:none}}';

  // Nearest level; 100 wins ties, otherwise the smaller of two equally near levels.
  function zoom() {
    var r = window.outerWidth / window.innerWidth * 100, best = 100, i;
    for (i = 0; i < LV.length; i++) {
      if (Math.abs(LV[i] - r) < Math.abs(best - r)) best = LV[i];
    }
    return best;
  }

  function onResize() {
    var z = zoom();
    if (z === last) return;
    last = z;
    num.textContent = z + ' %';
    word.textContent = z === 100 ? 'Standard' : z < 100 ? 'kleiner' : 'gr\u00f6\u00dfer';
    pill.classList.add('on');
    clearTimeout(t);
    t = setTimeout(function () { pill.classList.remove('on'); }, 1800);
  }

  function init() {
    if (document.querySelector('.vq-zoomhud')) return;
    var st = document.createElement('style');
    st.textContent = CSS;
    document.head.appendChild(st);

    pill = document.createElement('div');
    pill.className = 'vq-zoomhud';
    pill.id = 'vq-zoomhud';
    pill.setAttribute('aria-live', 'polite');
    pill.appendChild(document.createElement('i'));
    num = pill.appendChild(document.createElement('span'));
    word = pill.appendChild(document.createElement('small'));
    document.body.appendChild(pill);

    // A zoomed root would scale the pill too; undo it so the pill keeps its size.
    try {
      var rz = parseFloat(getComputedStyle(document.documentElement).zoom);
      if (isNaN(rz) || rz === 0) rz = 1;
      if (rz !== 1) pill.style.zoom = String(1 / rz);
    } catch (e) { /* the pill just scales with the page */ }

    last = zoom();
    t = 0;
    window.addEventListener('resize', onResize);
  }

  if (document.body) init();
  else document.addEventListener('DOMContentLoaded', init);
})();
