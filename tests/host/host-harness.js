'use strict';
// Drives the desktop program under a virtual X display: Xvfb with a small window manager (openbox),
// the test build of the program with remote debugging on loopback, and a raw CDP client (Qt
// WebEngine 6.4 does not support playwright's connectOverCDP).
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
const BUILD = path.resolve(ROOT, process.env.VELLOR_BUILD || 'build');
const TESTHOST = path.join(BUILD, 'vellor-filters-testhost');
const PROGRAM = path.join(BUILD, 'vellor-filters');
const APP_ORIGIN = 'http://vellor.localhost';
const STUDIO_URL = APP_ORIGIN + '/vellor-filters/index.html';

// Node 20 has WebSocket only behind --experimental-websocket; playwright-core bundles a client.
const WS = globalThis.WebSocket || require('playwright-core/lib/utilsBundle').ws;
const { PNG } = require('playwright-core/lib/utilsBundle');

// Why the desktop tests cannot run here, or null.
function skipReason() {
  if (!fs.existsSync(TESTHOST)) return `${TESTHOST} is not built (run make build)`;
  for (const tool of ['Xvfb', 'openbox', 'xdotool', 'xprop']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed (run make deps)`;
    }
  }
  return null;
}

// Everything started here dies with this process, also when it is interrupted.
const children = new Set();
function track(proc) {
  if (children.size === 0) {
    process.once('exit', () => {
      for (const p of children) if (p.exitCode === null && !p.signalCode) p.kill('SIGKILL');
    });
    for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => process.exit(130));
  }
  children.add(proc);
  proc.once('exit', () => children.delete(proc));
  return proc;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value; `what` names the wait in the error.
async function waitFor(probe, what, { limitMs = 60000, everyMs = 100 } = {}) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(everyMs);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A short X tool; one that hangs on a stuck server fails after 20 s instead of holding the run.
function run(cmd, args, env) {
  return execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 20000 });
}

// The window manager is up once the root window's _NET_SUPPORTING_WM_CHECK names a window that exists
// and names itself in the same property (EWMH): a property left behind by a manager that died does not
// count. With `pid`, openbox's _OPENBOX_PID on the root window must name that process. Returns the
// check window's id, or false.
function windowManagerReady(env, pid) {
  const rootProps = run('xprop', ['-root', '-notype', '_NET_SUPPORTING_WM_CHECK', '_OPENBOX_PID'], env);
  const root = /_NET_SUPPORTING_WM_CHECK: window id # (0x[0-9a-f]+)/i.exec(rootProps);
  if (!root) return false;
  if (pid !== undefined && Number((/_OPENBOX_PID = (\d+)/.exec(rootProps) || [])[1]) !== pid) return false;
  let own;
  try {
    own = /_NET_SUPPORTING_WM_CHECK: window id # (0x[0-9a-f]+)/i.exec(
      run('xprop', ['-id', root[1], '-notype', '_NET_SUPPORTING_WM_CHECK'], env));
  } catch (e) {
    if (e.status === 1) return false;  // BadWindow: the check window does not exist
    throw e;
  }
  return own && parseInt(own[1], 16) === parseInt(root[1], 16) ? root[1] : false;
}

// Starts one openbox on `display` and waits until it manages the screen. A start that exits or does not
// come up within the limit is killed (and waited for) before the next one, so a display never has two;
// after the last attempt the error says what each attempt did and what openbox printed.
async function startWindowManager(display, env, { attempts = 3, limitMs = 60000 } = {}) {
  const report = [];
  for (let attempt = 1; attempt <= attempts; attempt++) {
    const wm = track(spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    let output = '';
    for (const stream of [wm.stdout, wm.stderr]) stream.on('data', (d) => (output = (output + d).slice(-2000)));
    let exit = null;
    // 'close' comes once its output has been read too.
    const exited = new Promise((resolve) => wm.once('close', (code, signal) => resolve((exit = { code, signal }))));
    const end = Date.now() + limitMs;
    let last = null;
    while (!exit && Date.now() < end) {
      try {
        if (windowManagerReady(env, wm.pid)) return wm;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    if (!exit) {
      wm.kill('SIGKILL');
      await exited;
    }
    report.push(`attempt ${attempt}: ` + (exit.signal === 'SIGKILL' && Date.now() >= end
      ? `no window manager check window within ${limitMs / 1000} s${last ? ' (' + last.message.split('\n')[0] + ')' : ''}`
      : `openbox exited with ${exit.code ?? exit.signal}`) + (output.trim() ? `; openbox said: ${output.trim()}` : ''));
  }
  throw new Error(`the window manager did not come up on ${display}: ${report.join(' | ')}`);
}

async function stopProcess(p) {
  if (!p || p.exitCode !== null || p.signalCode) return;
  const gone = new Promise((r) => p.once('exit', r));
  p.kill('SIGTERM');
  // A server stuck under load may ignore the polite signal; never hang the run on it.
  const timer = setTimeout(() => p.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

// An X display with a window manager. Close it when done.
// -noreset: by default Xvfb resets whenever its last client disconnects; a probe (xprop) ending just as
// openbox connects then drops openbox's connection ("Failed to open the display", measured 4 in 512
// starts under load, 0 in 416 with -noreset).
async function startDisplay({ width = 1280, height = 800, wm = true } = {}) {
  const xvfb = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  }));
  let xvfbOutput = '';
  xvfb.stderr.on('data', (d) => (xvfbOutput = (xvfbOutput + d).slice(-2000)));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => {
      xvfb.kill('SIGKILL');
      reject(new Error('Xvfb did not report its display within 60 s: ' + xvfbOutput.trim()));
    }, 60000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code ?? signal}: ${xvfbOutput.trim()}`));
    });
  });
  const display = ':' + number;
  const env = { ...process.env, DISPLAY: display };
  let wmProc = null;
  if (wm) {
    try {
      wmProc = await startWindowManager(display, env);
    } catch (e) {
      await stopProcess(xvfb);
      throw e;
    }
  }
  return {
    display,
    env,
    wm: wmProc,
    async close() {
      for (const p of [wmProc, xvfb]) await stopProcess(p);
    },
  };
}

// A fresh home folder: the program's data folder and download folder live under it. Removed when this
// process ends.
const homes = [];
function tempHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vellor-host-'));
  if (homes.length === 0) {
    process.once('exit', () => {
      for (const d of homes) fs.rmSync(d, { recursive: true, force: true });
    });
  }
  homes.push(dir);
  return dir;
}

function hostEnv(display, home) {
  const env = { ...process.env, DISPLAY: display, HOME: home };
  for (const k of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'QTWEBENGINE_CHROMIUM_FLAGS', 'WAYLAND_DISPLAY'])
    delete env[k];
  return env;
}

// The locale variables of the C library and of gettext.
const LOCALE_VARS = ['LC_ALL', 'LANG', 'LANGUAGE', 'LC_CTYPE', 'LC_NUMERIC', 'LC_TIME', 'LC_COLLATE', 'LC_MONETARY',
  'LC_MESSAGES', 'LC_PAPER', 'LC_NAME', 'LC_ADDRESS', 'LC_TELEPHONE', 'LC_MEASUREMENT', 'LC_IDENTIFICATION'];

// `env` for launchHost that starts the program with exactly these locale variables (e.g. { LANG: 'C' },
// or {} for none at all): every other one of this machine's is taken out.
function localeEnv(vars) {
  const env = Object.fromEntries(LOCALE_VARS.map((k) => [k, null]));
  return { ...env, ...vars };
}

// Starts the test build. Options: display, home, args (more switches), devtools (default true),
// program (another executable), env (more environment; a variable given as null is taken out), wrap (a
// command and its switches that start the program, e.g. setpriv).
async function launchHost({ display, home, args = [], devtools = true, program = TESTHOST, env = {}, wrap = [] }) {
  const devtoolsPort = devtools ? await freePort() : 0;
  // Addresses for the default browser are recorded, never opened.
  const openLog = path.join(home, 'opened.log');
  const argv = [...(devtools ? [`--remote-debugging-port=${devtoolsPort}`] : []), `--open-log=${openLog}`, ...args];
  const [cmd, ...pre] = wrap.length ? [...wrap, program] : [program];
  const procEnv = { ...hostEnv(display, home), ...env };
  for (const [k, v] of Object.entries(procEnv)) if (v === null || v === undefined) delete procEnv[k];
  const proc = track(spawn(cmd, [...pre, ...argv], { env: procEnv, stdio: ['ignore', 'pipe', 'pipe'] }));
  let stderr = '';
  let stdout = '';
  proc.stderr.on('data', (d) => (stderr += d));
  proc.stdout.on('data', (d) => (stdout += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const host = {
    proc,
    gpuThreads: [],
    devtoolsPort,
    exited,
    stderr: () => stderr,
    stdout: () => stdout,
    // Addresses handed to the default browser so far.
    opened: () => (fs.existsSync(openLog) ? fs.readFileSync(openLog, 'utf8').split('\n').filter(Boolean) : []),
    // The loopback server's port, which the test build reports on standard error.
    serverPort: () =>
      waitFor(() => {
        const m = /loopback server on 127\.0\.0\.1:(\d+)/.exec(stderr);
        return m && Number(m[1]);
      }, 'the loopback server port'),
    async targets() {
      const res = await fetch(`http://127.0.0.1:${devtoolsPort}/json/list`);
      return res.json();
    },
    // A CDP session on the window's page once its address satisfies `match`.
    async page(match = (url) => url === STUDIO_URL) {
      const target = await waitFor(async () => {
        if (proc.exitCode !== null || proc.signalCode) throw new Error('the program ended: ' + stderr.slice(-2000));
        return (await host.targets()).find((t) => t.type === 'page' && match(t.url));
      }, 'the page');
      const cdp = await Cdp.connect(target.webSocketDebuggerUrl);
      host.gpuThreads = threadsNamed(proc.pid, 'Chrome_InProcGp');
      // A connection that closes because the program died says how it died.
      cdp.why = () => (proc.exitCode !== null || proc.signalCode
        ? `; the program ended (${proc.signalCode || 'exit ' + proc.exitCode}): ${stderr.slice(-1500)}` : '');
      return cdp;
    },
    async kill() {
      if (proc.exitCode === null && !proc.signalCode) proc.kill('SIGKILL');
      return exited;
    },
    // Closes the window the way a user does (Alt+F4 to the window manager) and waits for the process to
    // end. Under heavy load a key press can be lost: it is sent again until the process has ended.
    async closeWindow(win) {
      const ended = () => proc.exitCode !== null || proc.signalCode;
      for (let i = 0; i < 12 && !ended(); i++) {
        try {
          execFileSync('xdotool', ['windowactivate', '--sync', win], { env: { ...process.env, DISPLAY: display }, timeout: 20000 });
          execFileSync('xdotool', ['key', 'alt+F4'], { env: { ...process.env, DISPLAY: display }, timeout: 20000 });
        } catch { /* the window may be gone already */ }
        await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
      }
      return exited;
    },
  };
  launched.push(host);
  return host;
}

// Every program started here, in order.
const launched = [];

// The ids of a process's threads of one name ("comm", cut to 15 characters).
function threadsNamed(pid, name) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).filter((tid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === name;
      } catch {
        return false;
      }
    }).map(Number);
  } catch {
    return [];
  }
}

// Debian 12's software rasterizer (Mesa 22.3, llvmpipe in swrast_dri.so) now and then dies in the engine's GPU
// thread: mapping a resource, one GL context walks the scene lists of every other context, unlocked, while the
// thread that owns one of them (Qt's, drawing the window) resets it. The kernel reports it as a segfault of that
// thread in swrast_dri.so. Seen with 8192 x 8192 photo exports under heavy load, about one run in ten. Such an
// end is the driver's, not the program's, so a window test that meets it runs once more; any other failure stands.
// Can go with a Mesa whose llvmpipe locks those lists (then drop this and its callers).
function diedInSoftwareRasterizer(host) {
  if (host.proc.signalCode !== 'SIGSEGV' || !host.gpuThreads.length) return false;
  let log;
  try {
    log = execFileSync('dmesg', [], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 20000 });
  } catch {
    return false; // the kernel's log cannot be read here: the failure stands
  }
  return host.gpuThreads.some((tid) => new RegExp(`\\[${tid}\\]: segfault at .* in swrast_dri\\.so`).test(log));
}

// Runs `body` (which starts programs of its own); where it fails because a program it started died in the
// software rasterizer, says so and runs it once more.
async function rerunOnRasterizerCrash(t, body) {
  const from = launched.length;
  try {
    return await body();
  } catch (e) {
    const crashed = launched.slice(from).find(diedInSoftwareRasterizer);
    if (!crashed) throw e;
    t.diagnostic(`the program died in the software rasterizer (GPU thread ${crashed.gpuThreads.join(', ')}): run again; ` +
      `the first run said: ${e.message.slice(0, 300)}`);
    return body();
  }
}

// A display, a fresh home and the test host showing the studio: the common set-up of the window tests.
async function studioSession({ args = [], wrap = [], env = {} } = {}) {
  const display = await startDisplay();
  const home = tempHome();
  const host = await launchHost({ display: display.display, home, args, wrap, env });
  const page = await host.page();
  await waitFor(() => page.evaluate('document.readyState === "complete"'), 'the studio to load');
  return {
    display, home, host, page,
    async close() {
      page.close();
      await host.kill();
      await display.close();
    },
  };
}

class Cdp {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const ws = new WS(url);
      const cdp = new Cdp(ws);
      const onOpen = () => resolve(cdp);
      const onError = (e) => reject(new Error('CDP connection failed: ' + (e.message || e.type || e)));
      if (ws.addEventListener) {
        ws.addEventListener('open', onOpen);
        ws.addEventListener('error', onError);
      } else {
        ws.on('open', onOpen);
        ws.on('error', onError);
      }
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.why = () => '';
    this.next = 1;
    this.calls = new Map();
    this.listeners = [];
    const onMessage = (data) => {
      const msg = JSON.parse(typeof data === 'string' ? data : data.toString());
      if (msg.id && this.calls.has(msg.id)) {
        const { resolve, reject } = this.calls.get(msg.id);
        this.calls.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} (${msg.error.code})`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    };
    const onClose = () => {
      this.closed = true;
      for (const { reject } of this.calls.values()) reject(new Error('CDP connection closed' + this.why()));
      this.calls.clear();
    };
    if (ws.addEventListener) {
      ws.addEventListener('message', (e) => onMessage(e.data));
      ws.addEventListener('close', onClose);
    } else {
      ws.on('message', onMessage);
      ws.on('close', onClose);
    }
  }

  send(method, params = {}) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      // A call after the program has gone would never be answered.
      if (this.closed) return reject(new Error('CDP connection closed' + this.why()));
      this.calls.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  on(fn) {
    this.listeners.push(fn);
  }

  // Evaluates `expression` in the page (awaiting a promise) and returns its value; a thrown error
  // or a rejection becomes an Error here.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      const ex = r.exceptionDetails.exception;
      throw new Error(ex ? ex.description || String(ex.value) : r.exceptionDetails.text);
    }
    return r.result.value;
  }

  // Calls the bridge and reports {ok, value} or {ok: false, error}: never throws for a rejection.
  sendCommand(name, args) {
    return this.evaluate(`window.__HOST_BRIDGE__.sendCommand(${JSON.stringify(name)}, ${JSON.stringify(args)})
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }))`);
  }

  // The page as the compositor drew it, decoded.
  async screenshot() {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    return PNG.sync.read(Buffer.from(data, 'base64'));
  }

  close() {
    this.ws.close();
  }
}

function pixel(png, x, y) {
  const i = (png.width * Math.round(y) + Math.round(x)) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2], png.data[i + 3]];
}

// The top-level window titled `title` on `display`, or null.
function findWindow(display, title = 'Vellor Filters') {
  const env = { ...process.env, DISPLAY: display };
  let ids = [];
  try {
    ids = run('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], env).split('\n').filter(Boolean);
  } catch {
    return null;
  }
  return ids.length ? ids[0] : null;
}

// Window facts from the X server: title, size, maximized state, minimum size.
function windowFacts(display, id) {
  const env = { ...process.env, DISPLAY: display };
  const props = run('xprop', ['-id', id, '_NET_WM_NAME', '_NET_WM_STATE', 'WM_NORMAL_HINTS'], env);
  const geo = run('xdotool', ['getwindowgeometry', '--shell', id], env);
  const num = (re, text) => {
    const m = re.exec(text);
    return m ? Number(m[1]) : null;
  };
  const min = /program specified minimum size: (\d+) by (\d+)/.exec(props);
  return {
    title: (/_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props) || [])[1],
    maximized:
      props.includes('_NET_WM_STATE_MAXIMIZED_VERT') && props.includes('_NET_WM_STATE_MAXIMIZED_HORZ'),
    width: num(/WIDTH=(\d+)/, geo),
    height: num(/HEIGHT=(\d+)/, geo),
    minWidth: min ? Number(min[1]) : null,
    minHeight: min ? Number(min[2]) : null,
    raw: props,
  };
}

// Popups of a launched host on `display`: the engine's page targets, a page that has newly appeared,
// closing a popup's window like a user, and what a popup's page has of the desktop program.
function popupTools(host, display) {
  const pages = async () => (await host.targets()).filter((t) => t.type === 'page');
  return {
    pages,
    // The page target that is not among `known` (ids) and satisfies `match`.
    newPage: (known, match) =>
      waitFor(async () => (await pages()).find((t) => !known.has(t.id) && match(t)), 'the popup\'s page'),
    // Alt+F4 to the window manager on `win`, until the page `targetId` is gone (a key press can be lost
    // on a busy machine: it is sent again).
    async closeByUser(win, targetId) {
      const gone = async () => !(await pages()).some((t) => t.id === targetId);
      await waitFor(async () => {
        if (await gone()) return true;
        try {
          execFileSync('xdotool', ['windowactivate', '--sync', win], { env: display.env, timeout: 20000 });
          execFileSync('xdotool', ['key', 'alt+F4'], { env: display.env, timeout: 20000 });
        } catch { /* already closing */ }
        return waitFor(gone, 'the popup to close', { limitMs: 5000 }).catch(() => false);
      }, 'the popup to close after Alt+F4', { limitMs: 120000, everyMs: 500 });
    },
    // Runs `script` (statements) inside the click handler of a button added to the page, clicked like a user
    // (CDP mouse events give the click user activation, which the popup blocker asks for); the button
    // goes again afterwards. Resolves once the handler has run.
    async clickToRun(page, script) {
      const at = await page.evaluate(`(function () {
        var b = document.createElement('button');
        b.textContent = 'Öffnen';
        b.style.cssText = 'position:fixed;left:20px;top:20px;z-index:2147483647;padding:12px';
        b.onclick = function () { window.__clicked = (window.__clicked || 0) + 1; b.remove(); ${script} };
        document.body.appendChild(b);
        var r = b.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, n: window.__clicked || 0 };
      })()`);
      for (const type of ['mousePressed', 'mouseReleased']) {
        await page.send('Input.dispatchMouseEvent', { type, x: at.x, y: at.y, button: 'left', clickCount: 1 });
      }
      await waitFor(() => page.evaluate(`(window.__clicked || 0) > ${at.n}`), 'the click to reach the button');
    },
    INSIDE: `({ bridge: typeof window.__HOST_BRIDGE__, channel: typeof window.qt, addon: typeof window.__vellorWin,
      nativeOpen: /native code/.test(String(window.open)), nativeFetch: /native code/.test(String(window.fetch)) })`,
  };
}

// Drops a plain W x H photo of one colour, made in the page, on the viewer under `name`, and waits until
// the studio shows it.
async function dropPhoto(page, { name, width, height, color }) {
  await page.evaluate(`(async function () {
    var c = document.createElement('canvas');
    c.width = ${width}; c.height = ${height};
    var x = c.getContext('2d');
    x.fillStyle = ${JSON.stringify(color)}; x.fillRect(0, 0, ${width}, ${height});
    var blob = await new Promise(function (r) { c.toBlob(r, 'image/png'); });
    var dt = new DataTransfer();
    dt.items.add(new File([blob], ${JSON.stringify(name)}, { type: 'image/png' }));
    document.getElementById('viewer').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return true;
  })()`);
  const badge = JSON.stringify(`${name} · ${width}×${height}`);
  await waitFor(() => page.evaluate(`document.getElementById('badge').textContent === ${badge}`), 'the photo',
    { limitMs: 90000 });
}

module.exports = {
  dropPhoto,
  rerunOnRasterizerCrash,
  studioSession,
  popupTools,
  APP_ORIGIN,
  STUDIO_URL,
  PROGRAM,
  TESTHOST,
  BUILD,
  skipReason,
  track,
  windowManagerReady,
  startWindowManager,
  startDisplay,
  tempHome,
  launchHost,
  localeEnv,
  LOCALE_VARS,
  waitFor,
  sleep,
  freePort,
  pixel,
  findWindow,
  windowFacts,
  Cdp,
};
