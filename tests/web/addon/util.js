'use strict';
// Browser-test helpers for the desktop add-on: a stand-in host bridge that records every command,
// the add-on as an init script after it, and fixture pages answered by page.route.
const fs = require('node:fs');
const path = require('node:path');
const { ORIGIN } = require('../harness.js');

const ADDON_PATH = path.join(__dirname, '..', '..', '..', 'shell', 'addon', 'desktop-addon.js');
const ADDON = fs.readFileSync(ADDON_PATH, 'utf8');
const KV = 'https://kv-portal.wolkenbucht.orvantek.studio';
const OTHER = 'https://other.example';

// Runs before the add-on. kv_fetch answers come from window.__kvNext (one object, or a list used in turn):
// {status, headers, body} resolves, {reject: text} rejects. Default: 200 "ok".
const BRIDGE = `
window.__calls = [];
window.__kvNext = null;
window.__HOST_BRIDGE__ = {
  sendCommand: function (c, a) {
    window.__calls.push({ c: c, a: JSON.parse(JSON.stringify(a)) });
    if (c !== 'kv_fetch') return Promise.resolve(null);
    var n = window.__kvNext;
    if (Array.isArray(n)) n = n.shift();
    if (!n) n = { status: 200, headers: { 'content-type': 'text/plain' }, body: btoa('ok') };
    if (n.reject !== undefined) return Promise.reject(n.reject);
    return Promise.resolve(n);
  }
};`;

// Answers for the page's own fetch (what the add-on leaves alone): who answered, and what arrived.
async function pageFetchAnswer(route) {
  const req = route.request();
  await route.fulfill({
    status: 200,
    headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' },
    body: JSON.stringify({ by: 'page', url: req.url(), method: req.method() }),
  });
}

// pages: { '/fx/name.html': html } served under the app origin. clock: install fake timers first.
// platform: the platform name the host hands over before the add-on runs (none: the host sets nothing).
async function openPage(env, { pages = {}, url, clock = false, bridge = true, addon = true, platform = null } = {}) {
  const context = await env.browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  // fake timers that only move when the test moves them
  if (clock) { await page.clock.install({ time: 0 }); await page.clock.pauseAt(1000); }
  if (platform !== null) await page.addInitScript({ content: `window.__vellorPlatform = ${JSON.stringify(platform)};` });
  if (bridge) await page.addInitScript({ content: BRIDGE });
  if (addon) await page.addInitScript({ content: ADDON });
  await context.route((u) => u.origin === OTHER || /^\/(api|\.netlify)/.test(u.pathname), pageFetchAnswer);
  for (const [p, html] of Object.entries(pages)) {
    await context.route(ORIGIN + p, (route) =>
      route.fulfill({ status: 200, headers: { 'content-type': 'text/html; charset=utf-8' }, body: html }));
  }
  if (url) await page.goto(url.startsWith('/') ? ORIGIN + url : url);
  return { context, page, calls: () => page.evaluate(() => window.__calls) };
}

function html(body, head = '') {
  return `<!doctype html><html lang="de"><head><meta charset="utf-8">${head}</head><body>${body}</body></html>`;
}

module.exports = { ADDON, ADDON_PATH, KV, OTHER, BRIDGE, openPage, html };
