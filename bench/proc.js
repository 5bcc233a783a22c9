'use strict';
// Cost of a process tree from /proc: memory, CPU time of every process and of every thread.
const fs = require('node:fs');

const TICK = 100; // clock ticks per second (USER_HZ on Linux)

// pid and every process below it.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const all = [];
  const walk = (p) => {
    all.push(p);
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return all;
}

function memory(pid) {
  let rss = 0;
  let pss = 0;
  const pids = descendants(pid);
  for (const p of pids) {
    try {
      const roll = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(roll)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(roll)[1]);
    } catch {}
  }
  return { rssMiB: rss / 1024, pssMiB: pss / 1024, processes: pids.length };
}

// utime + stime of one stat line, and its name (the part in brackets).
function parseStat(text) {
  const close = text.lastIndexOf(')');
  const f = text.slice(close + 2).split(' ');
  return { name: text.slice(text.indexOf('(') + 1, close), ticks: Number(f[11]) + Number(f[12]) };
}

// CPU ticks of every thread in the tree, keyed "pid/tid", with the thread's name.
function threadTicks(pid) {
  const out = new Map();
  for (const p of descendants(pid)) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${p}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        out.set(`${p}/${tid}`, parseStat(fs.readFileSync(`/proc/${p}/task/${tid}/stat`, 'utf8')));
      } catch {}
    }
  }
  return out;
}

// CPU-seconds per second over the tree between two threadTicks() snapshots `seconds` apart, with the
// share of each kind of thread (names with their numbers dropped: llvmpipe-3 counts as llvmpipe-N).
function cpuBetween(a, b, seconds) {
  const groups = new Map();
  let total = 0;
  for (const [key, t] of b) {
    const d = t.ticks - (a.has(key) ? a.get(key).ticks : 0);
    if (d <= 0) continue;
    total += d;
    const name = t.name.replace(/\d+$/, 'N');
    groups.set(name, (groups.get(name) || 0) + d);
  }
  const per = (x) => x / TICK / seconds;
  return {
    cpu: per(total),
    threads: [...groups].sort((x, y) => y[1] - x[1]).map(([name, d]) => [name, per(d)]),
  };
}

// Processes of process group `pgid` that still run (zombies, which hold no files, are not counted).
function groupMembers(pgid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(f[2]) === pgid && f[0] !== 'Z') out.push(Number(entry));
    } catch {}
  }
  return out;
}

// Measures the tree's CPU over `ms` milliseconds.
async function cpuOver(pid, ms) {
  const a = threadTicks(pid);
  const t = Date.now();
  await new Promise((r) => setTimeout(r, ms));
  const b = threadTicks(pid);
  return cpuBetween(a, b, (Date.now() - t) / 1000);
}

module.exports = { descendants, groupMembers, memory, threadTicks, cpuBetween, cpuOver };
