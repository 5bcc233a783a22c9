'use strict';
// The test displays themselves: a display counts as ready only while its window manager runs, and a
// window manager that cannot start is reported with what it said.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./host-harness.js');

const skip = h.skipReason() || false;

test('the display is ready while its openbox manages it, and not once that openbox is gone', { skip }, async () => {
  const display = await h.startDisplay({ width: 640, height: 480 });
  try {
    const check = h.windowManagerReady(display.env, display.wm.pid);
    assert.match(check, /^0x[0-9a-f]+$/);
    const gone = new Promise((r) => display.wm.once('exit', r));
    display.wm.kill('SIGKILL');
    await gone;
    // The dead manager's check window goes with its connection; the server itself keeps running.
    await h.waitFor(() => h.windowManagerReady(display.env) === false, 'the check window to go');
    assert.equal(display.wm.exitCode === null && display.wm.signalCode === 'SIGKILL', true);
  } finally {
    await display.close();
  }
});

test('a window manager that cannot take the display fails with a clear error', { skip }, async () => {
  const display = await h.startDisplay({ width: 640, height: 480 });
  try {
    // A second openbox finds the first one managing the screen and gives up; the first stays.
    await assert.rejects(h.startWindowManager(display.display, display.env, { attempts: 2, limitMs: 30000 }),
      (e) => {
        assert.match(e.message, new RegExp(`^the window manager did not come up on ${display.display}: attempt 1: openbox exited with \\d+; openbox said: .*already running.* \\| attempt 2: `));
        return true;
      });
    assert.ok(h.windowManagerReady(display.env, display.wm.pid));
  } finally {
    await display.close();
  }
});
