(function () {
  // Links meant for a new window (target _blank, or a Ctrl, Shift or Meta click) that lead outside the
  // page's origin open with the desktop's default handler. Clicks already cancelled are left alone.
  function route(e) {
    if (e.defaultPrevented) return;
    if (e.button !== 0 && e.button !== 1) return;
    var t = e.target;
    var a = t && t.closest ? t.closest('a[href]') : null;
    if (!a) return;
    var url;
    try {
      url = new URL(a.getAttribute('href'), location.href);
    } catch (x) {
      return;
    }
    var newWindow = a.target === '_blank' || e.button === 1 || e.ctrlKey || e.shiftKey || e.metaKey;
    if (!newWindow) return;
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    if (url.origin === location.origin) return;
    var bridge = window.__HOST_BRIDGE__;
    if (!bridge) return;
    e.preventDefault();
    bridge.sendCommand('open_external', { url: url.href }).catch(function () {});
  }
  document.addEventListener('click', route);
  document.addEventListener('auxclick', route);
})();
