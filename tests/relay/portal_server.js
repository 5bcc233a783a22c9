'use strict';
// Local stand-in for the portal, for the relay's tests and benchmark.
// Usage: node portal_server.js CERTDIR
// Prints one JSON line with its ports, then serves until its standard input closes.
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');
const zlib = require('zlib');

const certDir = process.argv[2];
const read = (name) => fs.readFileSync(path.join(certDir, name));
const LIMIT = 67108864;

const stats = { requests: 0, connections: 0 };
const patterns = new Map();

// Body bytes that tests can rebuild: byte i is i % 251.
function pattern(n) {
  if (!patterns.has(n)) {
    const b = Buffer.allocUnsafe(n);
    for (let i = 0; i < n; i++) b[i] = i % 251;
    patterns.set(n, b);
  }
  return patterns.get(n);
}

let gzipBig = null;
const barriers = new Map();

function handler(req, res) {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  const q = url.searchParams;
  if (p === '/__stats') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(stats));
    return;
  }
  stats.requests++;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    let m;
    if (p === '/stall') {
      return; // never answers
    }
    if (p === '/raw') {
      // The bytes of a response as given in ?hex=, then the connection is closed.
      res.socket.end(Buffer.from(q.get('hex') || '', 'hex'));
      return;
    }
    if (p.startsWith('/echo') || p === '/' || p.startsWith('/api/')) {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        method: req.method,
        url: req.url,
        rawHeaders: req.rawHeaders,
        body: body.toString('base64'),
        tls: !!req.socket.encrypted,
      }));
      return;
    }
    if ((m = /^\/status\/(\d+)$/.exec(p))) {
      res.statusCode = Number(m[1]);
      res.setHeader('content-type', 'application/json');
      res.setHeader('x-trace', 'abc');
      res.end(JSON.stringify({ error: 'status ' + m[1] }));
      return;
    }
    if (p === '/chunked') {
      res.setHeader('Trailer', 'X-Trailer');
      res.write('one,');
      res.write('two,');
      res.addTrailers({ 'X-Trailer': 'late' });
      res.end('three');
      return;
    }
    if (p === '/empty') {
      res.setHeader('x-empty', 'yes');
      res.end();
      return;
    }
    if (p === '/headers') {
      res.writeHead(200, [
        'Set-Cookie', 'a=1; Path=/',
        'Set-Cookie', 'b=2; Path=/',
        'X-Upper-Case', 'Kept',
        'X-Latin', 'caf\u00e9',
        'X-Dup', 'first',
        'X-Dup', 'second',
        'X-Spaced', '  padded value\t ',
        'X-Tab', 'a\tb',
      ]);
      res.end('ok');
      return;
    }
    if (p === '/gzip') {
      const text = Buffer.from('gzip body '.repeat(1000));
      res.setHeader('content-encoding', q.get('enc') || 'gzip');
      res.setHeader('content-type', 'text/plain');
      res.setHeader('x-plain-length', String(text.length));
      res.end(zlib.gzipSync(text));
      return;
    }
    if (p === '/gzip-big') {
      if (!gzipBig) gzipBig = zlib.gzipSync(pattern(LIMIT + 1), { level: 1 });
      res.setHeader('content-encoding', 'gzip');
      res.end(gzipBig);
      return;
    }
    if (p === '/gzip-broken') {
      const z = zlib.gzipSync(Buffer.from('x'.repeat(5000)));
      res.setHeader('content-encoding', 'gzip');
      res.end(z.subarray(0, z.length - 20));
      return;
    }
    if ((m = /^\/bytes\/(\d+)$/.exec(p))) {
      res.setHeader('content-type', 'application/octet-stream');
      res.end(pattern(Number(m[1])));
      return;
    }
    if (p === '/redirect') {
      res.statusCode = Number(q.get('code') || 302);
      res.setHeader('location', q.get('to'));
      res.setHeader('x-hop', 'redirect');
      res.end('redirect body');
      return;
    }
    if ((m = /^\/chain\/(\d+)$/.exec(p))) {
      const n = Number(m[1]);
      if (n > 0) {
        res.statusCode = 302;
        res.setHeader('location', '/chain/' + (n - 1));
        res.end();
      } else {
        res.end('chain end');
      }
      return;
    }
    if (p === '/barrier') {
      // Holds every request until `n` of them are waiting at once, then answers them all.
      const n = Number(q.get('n'));
      const waiting = barriers.get(n) || [];
      waiting.push(() => res.end(JSON.stringify({ id: q.get('id') })));
      barriers.set(n, waiting);
      if (waiting.length === n) {
        barriers.delete(n);
        waiting.forEach((f) => f());
      }
      return;
    }
    res.statusCode = 404;
    res.end('no route');
  });
}

function count(server) {
  server.on('connection', () => stats.connections++);
  return server;
}

// Room for requests with very many headers (the relay's benchmark sends 200,000).
const big = { maxHeaderSize: 64 * 1024 * 1024 };
const tls = (name) => ({ key: read(name + '.key'), cert: read(name + '.pem'), ...big });
const servers = {
  https: count(https.createServer(tls('portal'), handler)),
  wrong: https.createServer(tls('wrong'), handler),
  self: https.createServer(tls('self'), handler),
  http: count(http.createServer(big, handler)),
  silent: net.createServer(() => {}), // accepts and never says a word
};

for (const server of Object.values(servers)) server.maxHeadersCount = 0;

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

(async () => {
  const ports = {};
  for (const [name, server] of Object.entries(servers)) ports[name] = await listen(server);
  // A port that nothing listens on.
  const closed = net.createServer();
  ports.closed = await listen(closed);
  await new Promise((resolve) => closed.close(resolve));
  process.stdout.write(JSON.stringify(ports) + '\n');
})();

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
