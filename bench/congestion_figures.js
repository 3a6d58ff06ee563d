// The benchmark's congestion figures (figure group 11), inside a network
// namespace of their own (run_congestion_figures.sh makes it): the demo
// host with the grain scene, its viewers in headless Chromium, and the
// anchor (tools/netimpair/viewers.js: Chromium sending a canvas stream of
// the same size, maximum bitrate and grain to Chromium) through the same
// caps.
//   - the anchor alone, then one viewer of the demo host, each through the
//     same caps (the cap module's capAt: one policer on the namespace's
//     media), one after the other so that neither takes CPU from the
//     other: free, then 3, 1.5, 0.8 and 0.3 Mbit/s, then lifted;
//   - two viewers of a demo host started afresh, both free, then one of
//     them capped hard on its own receiving port (capAt), the other
//     free;
//   - the demo host's CPU over each window (from /proc), with no viewer,
//     one, two free, and one free beside one capped.
// Each window is a minute by default (--seconds): frozen seconds per
// minute at a cap are then a minute's, its onset counted once, where a
// shorter window scaled up counts the onset several times over. Each
// window is a series of one-second samples (frames decoded, kbit/s
// received, seconds frozen, picture size; for cvchat viewers also their
// /stats layer and estimate and the encoder's targets), which
// report_congestion.py turns into the figures. Writes raw JSON for
// bench_report.py ("congestion" in results.json).
//   node bench/congestion_figures.js --demo BIN --client-dir DIR --out FILE
//        [--seconds S] [--warmup S] [--settle S] [--lift-seconds S] [--parts single,anchor,two]
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const root = path.join(__dirname, "..");
const { option } = require(path.join(root, "tools", "browser", "options.js"));
const { startServingDemo, stats } = require(path.join(root, "tools", "browser", "demo_process.js"));
const { namespaceName, capAt, liftCap } = require(path.join(root, "tools", "netimpair", "impair.js"));
const viewers = require(path.join(root, "tools", "netimpair", "viewers.js"));
const { processSeconds, threadCpu } = require(path.join(__dirname, "proc_cpu.js"));

const WIDTH = 1280, HEIGHT = 960, FPS = 30;
const CAPS_KBPS = [3000, 1500, 800, 300];
const HARD_CAP_KBPS = 300;
// The threads that draw the scene: the stand-in for the host's renderer,
// not part of the sender.
const SCENE_THREAD = /^(cvchat-render|llvmpipe-\d+)$/;

const sleep = ms => new Promise(r => setTimeout(r, ms));
const log = text => process.stderr.write(`congestion figures: ${text}\n`);
const round1 = x => Math.round(x * 10) / 10;
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;

// ---------------------------------------------------------------- CPU

// The process's CPU seconds (all its threads, ended ones too) and those of
// its scene threads, from /proc.
function processCpu(pid) {
  const scene = Object.values(threadCpu(pid)).filter(t => SCENE_THREAD.test(t.name)).reduce((a, t) => a + t.s, 0);
  return { total: processSeconds(pid), scene, at: performance.now() };
}

function cpuOver(before, after) {
  const wall = (after.at - before.at) / 1e3;
  return { wall_s: round1(wall), process_cores: +((after.total - before.total) / wall).toFixed(3),
           sender_cores: +((after.total - after.scene - before.total + before.scene) / wall).toFixed(3) };
}

// ---------------------------------------------------------------- load

// The CPUs this run may use and /proc/stat's figures for each (seconds),
// the whole machine's, the namespace's processes' CPU seconds so far and
// the load average: the state of the machine at one moment.
function loadSample() {
  const allowed = fs.readFileSync("/proc/self/status", "utf8").match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
  const cpus = allowed.split(",").flatMap(part => {
    const [a, b] = part.split("-").map(Number);
    return Array.from({ length: (b ?? a) - a + 1 }, (_, i) => a + i);
  });
  const perCpu = {};
  let whole = null;
  for (const line of fs.readFileSync("/proc/stat", "utf8").split("\n")) {
    const m = /^cpu(\d*)\s+(.*)$/.exec(line);
    if (!m) continue;
    const columns = m[2].split(/\s+/).slice(0, 8).map(v => Number(v) / TICKS);
    if (m[1] === "") whole = columns;
    else perCpu[m[1]] = columns;
  }
  let own = 0;
  const ns = namespaceName();
  const pids = ns ? execFileSync("ip", ["netns", "pids", ns], { encoding: "utf8" }).split(/\s+/).filter(Boolean) : [];
  for (const pid of pids) {
    try {
      const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const c = f.slice(f.lastIndexOf(")") + 2).split(" ");
      own += (Number(c[11]) + Number(c[12]) + Number(c[13]) + Number(c[14])) / TICKS;
    } catch (e) {
      // Gone meanwhile.
    }
  }
  return { wall_s: Date.now() / 1e3, cpus, per_cpu_s: cpus.map(c => perCpu[c]), whole_s: whole, own_cpu_s: own,
           loadavg_1min: Number(fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0]) };
}

// ---------------------------------------------------------------- windows

// How much a counter of the inbound video grew from sample a to b. A
// smaller count is a new inbound stream (another SSRC, as a layer switch
// may bring): all of what it counted is new.
function grown(a, b, key) {
  return b[key] >= a[key] ? b[key] - a[key] : b[key];
}

// Samples every page once a second for `seconds`: the per-second series.
// With a demo, each second also carries its /stats (the targets, and each
// page's viewer entry), and the window the demo host's CPU.
async function watch(pages, seconds, demo) {
  const names = Object.keys(pages);
  const read = () => Promise.all(names.map(async n => ({ ...(await viewers.inboundVideo(pages[n])),
                                                          sender: await anchorSender(pages[n]) })));
  const sessions = demo ? await Promise.all(names.map(n => pages[n].evaluate(() => window.viewer.session || null)))
    : [];
  const cpuBefore = demo ? processCpu(demo.child.pid) : null;
  let last = await read();
  const series = [];
  const start = performance.now();
  for (let i = 1; i <= seconds; i++) {
    await sleep(Math.max(0, start + i * 1000 - performance.now()));
    const [now, s] = await Promise.all([read(), demo ? stats(demo.port).catch(() => null) : null]);
    const second = {};
    names.forEach((n, k) => {
      const a = last[k], b = now[k];
      const dt = (b.at - a.at) / 1e3;
      const entry = { fps: round1(grown(a, b, "framesDecoded") / dt),
                      kbps: Math.round(grown(a, b, "bytesReceived") * 8 / 1e3 / dt),
                      frozen_s: +grown(a, b, "totalFreezesDuration").toFixed(3),
                      width: b.frameWidth, height: b.frameHeight };
      const v = s && (s.viewer_list || []).find(x => String(x.id) === String(sessions[k]));
      if (v) Object.assign(entry, { layer: v.layer, estimate_kbps: v.estimate_kbps });
      if (b.sender) Object.assign(entry, b.sender);
      second[n] = entry;
    });
    if (s) Object.assign(second, { encoder_target_kbps: s.encoder_target_kbps, low_target_kbps: s.low_target_kbps });
    series.push(second);
    last = now;
  }
  const out = { series };
  if (demo) out.cpu = cpuOver(cpuBefore, processCpu(demo.child.pid));
  return out;
}

// The anchor's own sender: its target and what limits it (the cvchat
// page has none: null).
async function anchorSender(page) {
  return page.evaluate(async () => {
    if (!window.viewer.sender) return null;
    for (const r of (await window.viewer.sender.getStats()).values()) {
      if (r.type === "outbound-rtp" && r.kind === "video") {
        return { sender_target_kbps: Math.round((r.targetBitrate || 0) / 1e3), limited_by: r.qualityLimitationReason };
      }
    }
    return null;
  });
}

// The lift: samples until three seconds in a row reach 90 % of the page's
// free kbit/s, or `seconds` at most.
async function watchLift(page, name, seconds, fullKbps, demo) {
  const series = [];
  let inARow = 0;
  while (series.length < seconds && inARow < 3) {
    const [second] = (await watch({ [name]: page }, 1, demo)).series;
    series.push(second);
    inARow = second[name].kbps >= 0.9 * fullKbps ? inARow + 1 : 0;
  }
  return { series };
}

function meanKbps(window, name) {
  return window.series.reduce((a, s) => a + s[name].kbps, 0) / window.series.length;
}

async function closePage(page) {
  await page.evaluate(() => window.viewer.resource && fetch(window.viewer.resource, { method: "DELETE" }))
    .catch(() => {});
  await page.close();
}

// One page through the caps one after the other: free, each cap, lifted.
async function throughCaps(page, name, { seconds, warmup, liftSeconds }, demo) {
  await sleep(warmup * 1000);
  const result = { free: await watch({ [name]: page }, seconds, demo), caps: {} };
  for (const kbps of CAPS_KBPS) {
    log(`${name}: capped at ${kbps} kbit/s`);
    capAt(kbps);
    result.caps[kbps] = await watch({ [name]: page }, seconds, demo);
  }
  liftCap();
  log(`${name}: cap lifted`);
  result.lift = await watchLift(page, name, liftSeconds, meanKbps(result.free, name), demo);
  return result;
}

async function cvchatThroughCaps(browser, url, timing, demo) {
  const page = await viewers.openViewer(browser, url);
  await viewers.waitForPicture(page, WIDTH, HEIGHT, 60000);
  try {
    return await throughCaps(page, "cvchat", timing, demo);
  } finally {
    liftCap();
    await closePage(page);
  }
}

async function anchorThroughCaps(browser, bitrateKbps, timing) {
  const page = await viewers.openAnchor(browser, { width: WIDTH, height: HEIGHT, fps: FPS, bitrateKbps, grain: true });
  await viewers.waitForPicture(page, WIDTH, HEIGHT, 60000);
  try {
    return await throughCaps(page, "anchor", timing, null);
  } finally {
    liftCap();
    await page.close();
  }
}

// Two viewers, both free, then "capped" held to HARD_CAP_KBPS by its own
// receiving port while "free" goes on as it was.
async function twoViewers(browser, url, { seconds, warmup, settle }, demo) {
  const pages = {};
  try {
    for (const name of ["free", "capped"]) pages[name] = await viewers.openViewer(browser, url);
    await Promise.all(Object.values(pages).map(p => viewers.waitForPicture(p, WIDTH, HEIGHT, 60000)));
    await sleep(warmup * 1000);
    const result = { cap_kbps: HARD_CAP_KBPS, both_free: await watch(pages, seconds, demo) };
    const port = await viewers.receivingPort(pages.capped);
    if (!port) throw new Error("the capped viewer has no selected candidate pair");
    log(`two viewers: one capped at ${HARD_CAP_KBPS} kbit/s (port ${port})`);
    capAt(HARD_CAP_KBPS, [port]);
    result.settling = await watch(pages, settle, demo);
    result.one_capped = await watch(pages, seconds, demo);
    return result;
  } finally {
    liftCap();
    for (const page of Object.values(pages)) await closePage(page);
  }
}

async function stopDemo(demo) {
  demo.child.kill("SIGINT");
  await Promise.race([demo.exited, sleep(15000)]);
  demo.child.kill("SIGKILL");
  await demo.exited;
}

async function main() {
  const demoPath = option("--demo");
  const clientDir = option("--client-dir");
  const out = option("--out");
  const timing = { seconds: Number(option("--seconds", "60")), warmup: Number(option("--warmup", "8")),
                   settle: Number(option("--settle", "12")), liftSeconds: Number(option("--lift-seconds", "60")) };
  const parts = option("--parts", "single,anchor,two").split(",").filter(Boolean);
  const bitrateKbps = Number(process.env.CORVANE_BITRATE_KBPS || 4000);
  liftCap();
  const result = { ran: true, width: WIDTH, height: HEIGHT, fps: FPS, bitrate_kbps: bitrateKbps, caps_kbps: CAPS_KBPS,
                   congestion: process.env.CORVANE_CONGESTION || "on", ...timing, load: { start: loadSample() } };
  const browser = await viewers.launchBrowser();
  let demo = null;
  try {
    // The anchor first, before the demo host starts: its sender and its
    // receiver then have the CPUs to themselves, as the demo host and its
    // viewers have them after it.
    if (parts.includes("anchor")) result.anchor = await anchorThroughCaps(browser, bitrateKbps, timing);
    demo = await startServingDemo(demoPath, clientDir, { args: ["--scene", "grain"] });
    // Nobody watching: the scene alone (and whatever the host does idle),
    // once the start's own work is done.
    await sleep(3000);
    const idleBefore = processCpu(demo.child.pid);
    await sleep(timing.seconds * 500);
    result.idle_cpu = cpuOver(idleBefore, processCpu(demo.child.pid));
    if (parts.includes("single")) {
      result.cvchat = await cvchatThroughCaps(browser, `http://127.0.0.1:${demo.port}/`, timing, demo);
    }
    if (parts.includes("two")) {
      // A sender of its own: the two viewers' free figures are then not
      // those of an encoder on its way back up from the last cap.
      await stopDemo(demo);
      demo = await startServingDemo(demoPath, clientDir, { args: ["--scene", "grain"] });
      result.two = await twoViewers(browser, `http://127.0.0.1:${demo.port}/`, timing, demo);
    }
    result.load.end = loadSample();
  } finally {
    liftCap();
    await browser.close();
    if (demo) await stopDemo(demo);
  }
  fs.writeFileSync(out, JSON.stringify(result));
}

main().catch(e => {
  console.error("congestion figures: " + e.stack);
  process.exit(1);
});
