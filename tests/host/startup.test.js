'use strict';
// Start-up of the shipped program and of a failing start; the engine's GPU blocklist switch.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const net = require('node:net');
const h = require('./host-harness.js');
const { PNG } = require('playwright-core/lib/utilsBundle');

const skip = h.skipReason() || false;
let display;

after(async () => {
  if (display) await display.close();
});

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => (s.destroy(), resolve(true)));
    s.on('error', () => resolve(false));
  });
}

test('a failure while the application is built prints the German text and aborts', { skip }, async () => {
  display = display || (await h.startDisplay());
  // An address of another machine: the loopback server cannot listen, so building the application fails.
  const host = await h.launchHost({ display: display.display, home: h.tempHome(), args: ['--bind=203.0.113.7'] });
  const end = await host.exited;
  assert.equal(end.signal, 'SIGABRT');
  assert.match(
    host.stderr(),
    /^Vellor App konnte nicht gestartet werden: Server\("cannot listen on 203\.0\.113\.7: .+"\)$/m,
  );
  assert.equal(h.findWindow(display.display), null);
});

test('the shipped program ignores its arguments, opens no debugging port and exits 0 when closed', { skip }, async () => {
  display = display || (await h.startDisplay());
  const [p1, p2] = [await h.freePort(), await h.freePort()];
  const host = await h.launchHost({
    display: display.display,
    home: h.tempHome(),
    program: h.PROGRAM,
    devtools: false,
    args: [`--remote-debugging-port=${p1}`, '--webEngineArgs', `--remote-debugging-port=${p2}`],
  });
  try {
    const win = await h.waitFor(() => h.findWindow(display.display), 'the window');
    // Wait until the studio has drawn its sample picture into the window.
    await h.waitFor(() => {
      const shot = PNG.sync.read(execFileSync('import', ['-window', 'root', 'png:-'], { env: display.env }));
      let lit = 0;
      for (let y = 200; y < 500; y += 10) {
        for (let x = 200; x < 1100; x += 10) {
          const [r, g, b] = h.pixel(shot, x, y);
          if (r + g + b > 3 * 0x50) lit++;
        }
      }
      return lit > 50;
    }, 'the studio to draw');
    assert.equal(await listening(p1), false);
    assert.equal(await listening(p2), false);
    assert.equal(h.windowFacts(display.display, win).title, 'Vellor Filters');
    assert.deepEqual(await host.closeWindow(win), { code: 0, signal: null });
    assert.doesNotMatch(host.stderr(), /DevTools listening/);
  } finally {
    await host.kill();
  }
});

// The renderer the engine's WebGL reports, or null without WebGL, in a test host started with `args`.
async function webglIn(args) {
  display = display || (await h.startDisplay());
  const host = await h.launchHost({ display: display.display, home: h.tempHome(), args });
  try {
    const page = await host.page();
    const renderer = await h.waitFor(() => page.evaluate(`document.readyState === 'complete' && (function () {
      var g = document.createElement('canvas').getContext('webgl');
      return { webgl: g ? g.getParameter(g.getExtension('WEBGL_debug_renderer_info').UNMASKED_RENDERER_WEBGL) : null };
    })()`), 'the studio');
    page.close();
    const log = /GL renderer "(.*)", software (yes|no)/.exec(host.stderr());
    return { ...renderer, probed: log && log[1], software: log && log[2] === 'yes' };
  } finally {
    await host.kill();
  }
}

test('the GPU blocklist is overridden for a software renderer only', { skip }, async (t) => {
  // The probe reads the GL the engine then draws with; here (no GPU) that is a software renderer, and
  // WebGL works because the blocklist is overridden.
  const here = await webglIn([]);
  assert.ok(here.probed, 'the probe reports a renderer');
  assert.equal(here.webgl, here.probed);
  if (!here.software) return t.skip(`this machine has a hardware renderer (${here.probed})`);
  // The same software GL taken for a hardware renderer: the switch stays off and the engine's
  // blocklist turns WebGL off, so the switch is what enables it and it follows the renderer.
  const hardware = await webglIn(['--gl-renderer=NVIDIA GeForce GTX 1080/PCIe/SSE2']);
  assert.deepEqual(hardware, { webgl: null, probed: 'NVIDIA GeForce GTX 1080/PCIe/SSE2', software: false });
});
