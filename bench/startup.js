'use strict';
// Cold start to the studio's first drawn frame, and the memory of the whole process tree: the desktop
// program (its test build, for remote debugging; same shell and engine) against Debian's chromium
// opening the same page from a loopback server, both windowed under one Xvfb display with openbox.
//
//   node bench/startup.js [runs]      (after `make build`; VELLOR_BUILD picks another build folder)
//
// "first paint" is the studio page's first-contentful-paint, as an absolute time (timeOrigin +
// startTime) measured from the moment the process was spawned; "viewer drawn" is the first CDP
// screenshot in which the viewer canvas shows the sample picture (polled, so it includes up to one
// screenshot of delay). Memory is taken 3 s after the viewer has drawn: RSS and PSS summed over
// the process and all its descendants (RSS counts shared pages once per process; PSS shares them out).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../tests/host/host-harness.js');
const { serve } = require('../tools/serve.js');
const { groupMembers, memory } = require('./proc.js');

const RUNS = Number(process.argv[2] || 3);
const DIST = path.join(__dirname, '..', 'dist');

async function measure(page, t0, pid) {
  await h.waitFor(() => page.evaluate('document.readyState === "complete" && location.pathname === "/vellor-filters/index.html"'), 'load');
  const rect = await page.evaluate(`(() => { const r = document.getElementById('gl').getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height }; })()`);
  await h.waitFor(async () => {
    const shot = await page.screenshot();
    let lit = 0;
    for (let i = 1; i < 10; i++) for (let j = 1; j < 10; j++) {
      const [r, g, b] = h.pixel(shot, rect.x + (rect.w * i) / 10, rect.y + (rect.h * j) / 10);
      if (Math.abs(r - 0x1c) + Math.abs(g - 0x1c) + Math.abs(b - 0x1e) > 60) lit++;
    }
    return lit >= 10;
  }, 'the viewer', { everyMs: 20 });
  const viewer = Date.now() - t0;
  const paint = await h.waitFor(() => page.evaluate(`(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];
    return e ? performance.timeOrigin + e.startTime : 0; })()`), 'first paint');
  await h.sleep(3000);
  return { paint: paint - t0, viewer, ...memory(pid) };
}

async function runProgram(display) {
  const home = h.tempHome();
  const t0 = Date.now();
  const host = await h.launchHost({ display: display.display, home });
  try {
    const page = await host.page();
    const m = await measure(page, t0, host.proc.pid);
    page.close();
    return m;
  } finally {
    await host.kill();
    // The engine's helper processes may still be writing for a moment after the program was killed.
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

async function runChromium(display, port) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vellor-bench-chromium-'));
  const devtools = await h.freePort();
  const args = [
    `--user-data-dir=${profile}`, `--remote-debugging-port=${devtools}`, '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--ignore-gpu-blocklist',
    `--host-resolver-rules=MAP vellor.localhost 127.0.0.1:${port}`, '--start-maximized', '--window-size=1280,800',
    // No GPU here: chromium's windowed WebGL needs SwiftShader through ANGLE (Qt WebEngine uses llvmpipe).
    '--use-gl=angle', '--use-angle=swiftshader-webgl',
    ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
    'http://vellor.localhost/index.html',
  ];
  const t0 = Date.now();
  // The Debian launcher script execs the real binary, so the spawned pid is the browser's. It leads a
  // process group of its own, with all its helpers in it.
  const proc = h.track(spawn('/usr/bin/chromium', args, { env: { ...display.env, HOME: profile }, stdio: 'ignore', detached: true }));
  try {
    const target = await h.waitFor(async () => {
      const list = await (await fetch(`http://127.0.0.1:${devtools}/json/list`)).json();
      return list.find((t) => t.type === 'page' && t.url.startsWith('http://vellor.localhost/'));
    }, 'chromium');
    const page = await h.Cdp.connect(target.webSocketDebuggerUrl);
    const m = await measure(page, t0, proc.pid);
    page.close();
    return m;
  } finally {
    // Helpers outlive a killed browser for a moment and go on writing into the profile: kill the whole
    // group and wait until none of it runs before removing the profile.
    const gone = proc.exitCode !== null || proc.signalCode ? null : new Promise((r) => proc.once('exit', r));
    try {
      process.kill(-proc.pid, 'SIGKILL');
    } catch {}
    await gone;
    await h.waitFor(() => groupMembers(proc.pid).length === 0, "chromium's processes to end", { everyMs: 20 });
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const skip = h.skipReason();
  if (skip) throw new Error(skip);
  const display = await h.startDisplay();
  const server = await serve(DIST);
  const results = { program: [], chromium: [] };
  try {
    for (let i = 0; i < RUNS; i++) {
      results.program.push(await runProgram(display));
      results.chromium.push(await runChromium(display, server.address().port));
    }
  } finally {
    server.close();
    await display.close();
  }
  const row = (label, key, unit, digits) => {
    const p = median(results.program.map((r) => r[key]));
    const c = median(results.chromium.map((r) => r[key]));
    return `| ${label} | ${p.toFixed(digits)} ${unit} | ${c.toFixed(digits)} ${unit} | ${(p / c).toFixed(2)} |`;
  };
  const lines = [
    `| median of ${RUNS} cold starts | vellor-filters (Qt WebEngine 6.4) | chromium (Debian) | program / chromium |`,
    '|---|---:|---:|---:|',
    row('spawn → studio first paint', 'paint', 'ms', 0),
    row('spawn → viewer shows the sample', 'viewer', 'ms', 0),
    row('RSS summed over the process tree', 'rssMiB', 'MiB', 0),
    row('PSS summed over the process tree', 'pssMiB', 'MiB', 0),
    row('processes in the tree', 'processes', '', 0),
  ];
  console.log(lines.join('\n'));
  console.log('\nraw:', JSON.stringify(results));
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
