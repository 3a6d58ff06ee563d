// The benchmark's figures on an impaired path (figure group 10), inside a
// network namespace of their own (run_impair_figures.sh makes it): one
// cvchat viewer page watching the demo host and, side by side through the
// same impairment, the anchor (Chromium sending a canvas stream of the same
// size, rate and bitrate cap to Chromium in one page). Measures
//   - frames decoded per second and frozen seconds (Chromium's
//     totalFreezesDuration) over each condition's window: random UDP loss
//     of 0, 1, 3, 5 and 10 %, and 100 ± 20 ms of delay toward the viewer
//     (a relay, tools/netimpair/udp_relay.js) with 2 % loss; rate caps of
//     3, 1.5, 0.8 and 0.3 Mbit/s when asked for;
//   - the time from the end of a 2 s blackout (all UDP dropped) to the
//     first picture presented, several times;
//   - the time from a viewer page's crash (no DELETE) to its removal from
//     /stats, for many viewers, a few at a time.
// Writes raw JSON for bench_report.py ("impair" in results.json).
//   node bench/impair_figures.js --demo BIN --client-dir DIR --out FILE
//        [--seconds S] [--conditions loss0,loss1,..,delay] [--blackouts N] [--kills N]
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const root = path.join(__dirname, "..");
const { option } = require(path.join(root, "tools", "browser", "options.js"));
const { startServingDemo, stats } = require(path.join(root, "tools", "browser", "demo_process.js"));
const { Impairment } = require(path.join(root, "tools", "netimpair", "impair.js"));
const { PathRelay } = require(path.join(root, "tools", "netimpair", "udp_relay.js"));
const viewers = require(path.join(root, "tools", "netimpair", "viewers.js"));

const WIDTH = 1280, HEIGHT = 960, FPS = 30;
const CONDITIONS = {
  loss0: { lossPct: 0 }, loss1: { lossPct: 1 }, loss3: { lossPct: 3 }, loss5: { lossPct: 5 },
  loss10: { lossPct: 10 }, delay: { lossPct: 2, delayMs: 100, jitterMs: 20 },
  // Rate caps, only when asked for (--conditions cap1500,...).
  cap3000: { rateKbit: 3000 }, cap1500: { rateKbit: 1500 }, cap800: { rateKbit: 800 }, cap300: { rateKbit: 300 },
};
const DEFAULT_CONDITIONS = "loss0,loss1,loss3,loss5,loss10,delay";
const BLACKOUT_MS = 2000;
const KILL_BATCH = 4;  // viewers crashed at once (the client takes 8 by default, 2 watch already)

const sleep = ms => new Promise(r => setTimeout(r, ms));
const log = text => process.stderr.write(`impair figures: ${text}\n`);

// Both pages, each through a relay of its own where the condition delays
// or caps (the loss and the cap then only on what enters the relays, so
// that a datagram meets them once, and each page with a cap of its own);
// directly otherwise, the loss on all UDP.
async function openPair(browser, url, bitrateKbps, condition) {
  const relays = [];
  if (condition.delayMs || condition.rateKbit) {
    const toViewer = { delayMs: condition.delayMs || 0, jitterMs: condition.jitterMs || 0 };
    for (let i = 0; i < 2; i++) relays.push(await PathRelay.open({ toViewer }));
  }
  const cvchat = await viewers.openViewer(browser, url, relays[0]);
  const anchor = await viewers.openAnchor(browser, { width: WIDTH, height: HEIGHT, fps: FPS, bitrateKbps }, relays[1]);
  await Promise.all([cvchat, anchor].map(p => viewers.waitForPicture(p, WIDTH, HEIGHT, 30000)));
  return { pages: { cvchat, anchor }, relays, paths: relays.map(r => r.ports()) };
}

async function closePair(pair) {
  for (const page of Object.values(pair.pages)) {
    await page.evaluate(() => window.viewer.resource && fetch(window.viewer.resource, { method: "DELETE" }))
      .catch(() => {});
    await page.close();
  }
  for (const relay of pair.relays) relay.close();
}

async function measureWindow(pages, seconds) {
  const before = await Promise.all(Object.values(pages).map(p => viewers.inboundVideo(p)));
  await sleep(seconds * 1000);
  const after = await Promise.all(Object.values(pages).map(p => viewers.inboundVideo(p)));
  return Object.fromEntries(Object.keys(pages).map((name, i) => [name, { before: before[i], after: after[i] }]));
}

async function blackouts(path_, pages, count) {
  const out = Object.fromEntries(Object.keys(pages).map(name => [name, []]));
  for (const p of Object.values(pages)) await p.evaluate(viewers.recordPictures);
  for (let i = 0; i < count; i++) {
    path_.set({ lossPct: 100 });
    await sleep(BLACKOUT_MS);
    path_.clear();
    const end = Date.now();
    const firsts = await Promise.all(Object.values(pages).map(p => viewers.firstPictureAfter(p, end, 10000)));
    Object.keys(pages).forEach((name, k) => out[name].push(firsts[k] === null ? null : firsts[k] - end));
    await sleep(3000);  // the stream settles again
  }
  return out;
}

// Crashes viewer pages as killed tabs do, KILL_BATCH at a time, and times
// each one's removal from /stats (null: not removed within 60 s).
async function kills(browser, url, port, count) {
  const removed = [];
  while (removed.length < count) {
    const batch = [];
    for (let i = 0; i < Math.min(KILL_BATCH, count - removed.length); i++) {
      batch.push(await viewers.openViewer(browser, url));
    }
    await Promise.all(batch.map(p => viewers.waitForPicture(p, WIDTH, HEIGHT, 30000)));
    const ids = await Promise.all(batch.map(p => p.evaluate(() => window.viewer.session)));
    await sleep(1000);
    const at = Date.now();
    for (const p of batch) {
      const cdp = await p.context().newCDPSession(p);
      cdp.send("Page.crash").catch(() => {});  // answered by nobody: the page is gone
    }
    const gone = new Map();
    while (gone.size < ids.length && Date.now() - at < 60000) {
      const list = (await stats(port)).viewer_list || [];
      const now = Date.now();
      for (const id of ids) {
        if (!gone.has(id) && !list.some(v => String(v.id) === String(id))) gone.set(id, now - at);
      }
      await sleep(100);
    }
    for (const id of ids) removed.push(gone.has(id) ? gone.get(id) : null);
    for (const p of batch) await p.close().catch(() => {});
  }
  return removed;
}

async function main() {
  const demoPath = option("--demo");
  const clientDir = option("--client-dir");
  const out = option("--out");
  const seconds = Number(option("--seconds", "30"));
  const wanted = option("--conditions", DEFAULT_CONDITIONS).split(",").filter(Boolean);
  const blackoutCount = Number(option("--blackouts", "5"));
  const killCount = Number(option("--kills", "20"));
  const bitrateKbps = Number(process.env.CORVANE_BITRATE_KBPS || 4000);
  const path_ = new Impairment();
  path_.clear();
  const demo = await startServingDemo(demoPath, clientDir, { port: 8090 });
  const url = `http://127.0.0.1:${demo.port}/`;
  const browser = await viewers.launchBrowser();
  const result = { ran: true, window_s: seconds, width: WIDTH, height: HEIGHT, fps: FPS, bitrate_kbps: bitrateKbps,
                   fec_percent: process.env.CORVANE_FEC_PERCENT || null, blackout_ms: BLACKOUT_MS,
                   conditions: {} };
  try {
    for (const name of wanted) {
      const condition = CONDITIONS[name];
      if (!condition) throw new Error(`unknown condition ${name}`);
      log(`${name}: ${JSON.stringify(condition)}`);
      const pair = await openPair(browser, url, bitrateKbps, condition);
      path_.set({ lossPct: condition.lossPct || 0, rateKbit: condition.rateKbit || 0, paths: pair.paths });
      await sleep(3000);  // the path's first losses and the jitter buffer settle
      result.conditions[name] = { ...condition, ...(await measureWindow(pair.pages, seconds)),
                                  dropped: path_.dropped() };
      path_.clear();
      if (name === "loss0" && blackoutCount > 0) {
        log(`${blackoutCount} blackouts of ${BLACKOUT_MS} ms`);
        result.blackout_first_picture_ms = await blackouts(path_, pair.pages, blackoutCount);
      }
      await closePair(pair);
    }
    if (killCount > 0) {
      log(`${killCount} viewers crashed, ${KILL_BATCH} at a time`);
      result.removal_ms = await kills(browser, url, demo.port, killCount);
    }
  } finally {
    path_.clear();
    await browser.close();
    demo.child.kill("SIGINT");
    await Promise.race([demo.exited, sleep(15000)]);
    demo.child.kill("SIGKILL");
  }
  fs.writeFileSync(out, JSON.stringify(result));
}

main().catch(e => {
  console.error("impair figures: " + e.stack);
  process.exit(1);
});
