// CPU time of processes and their threads from /proc, for the figures
// that say what a process cost over a window.
"use strict";

const fs = require("node:fs");

const TICK = 100;  // USER_HZ

// utime + stime in seconds from the text of a stat file.
function statSeconds(raw) {
  const f = raw.slice(raw.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / TICK;
}

// CPU seconds of pid, all its threads together; 0 once it is gone.
function processSeconds(pid) {
  try {
    return statSeconds(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch (e) {
    return 0;
  }
}

// CPU seconds of one thread tid of pid; 0 once it is gone.
function threadSeconds(pid, tid) {
  try {
    return statSeconds(fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8"));
  } catch (e) {
    return 0;
  }
}

// CPU seconds of each thread of pid: { tid: { name, s } }.
function threadCpu(pid) {
  const out = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const raw = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      out[tid] = { name: raw.slice(raw.indexOf("(") + 1, raw.lastIndexOf(")")), s: statSeconds(raw) };
    } catch (e) {
      // the thread ended meanwhile
    }
  }
  return out;
}

// Cores used by each thread name of pid over windowMs.
async function coresByThread(pid, windowMs) {
  const a = threadCpu(pid);
  const t0 = Date.now();
  await new Promise(r => setTimeout(r, windowMs));
  const b = threadCpu(pid);
  const wall = (Date.now() - t0) / 1000;
  const byName = {};
  for (const [tid, v] of Object.entries(b)) {
    byName[v.name] = (byName[v.name] || 0) + (v.s - (a[tid] ? a[tid].s : 0)) / wall;
  }
  return byName;
}

async function processCores(pid, windowMs) {
  const byName = await coresByThread(pid, windowMs);
  return Object.values(byName).reduce((x, y) => x + y, 0);
}

module.exports = { processSeconds, threadSeconds, threadCpu, coresByThread, processCores };
