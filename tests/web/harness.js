'use strict';
// Shared set-up for the browser tests: dist/ on a loopback server, reached as http://app.localhost/
// (a secure context, like the desktop host's origin), and Debian's headless chromium.
const path = require('node:path');
const { chromium } = require('playwright-core');
const { serve } = require('../../tools/serve.js');

const DIST = path.join(__dirname, '..', '..', 'dist');
const ORIGIN = 'http://app.localhost';
const STUDIO = ORIGIN + '/vellor-filters/index.html';

// Options: args (extra chromium switches), dist (another copy of the web content).
async function launch({ args: extraArgs = [], dist = DIST } = {}) {
  const server = await serve(dist);
  const port = server.address().port;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: [
      '--autoplay-policy=no-user-gesture-required',
      `--host-resolver-rules=MAP app.localhost 127.0.0.1:${port}`,
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      ...extraArgs,
    ],
  });
  return {
    browser, server, port,
    async close() { await browser.close(); await new Promise((r) => server.close(r)); },
  };
}

module.exports = { launch, DIST, ORIGIN, STUDIO };
