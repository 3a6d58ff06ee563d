// The stream under rate caps, for the benchmark: the demo host with the
// grain scene and one headless Chromium viewer, in the namespace that
// bench/run_congestion_figures.sh made. For each cap: frames decoded per
// second, seconds frozen per minute (Chromium's own freeze count) and
// kbit/s received over the window, and the time from the cap to the first
// second at 25 fps or more; after the last cap, the time from lifting it
// to 90 % of the uncapped kbit/s. Prints one JSON object.
//   node bench/congestion_figures.js --demo BIN --client-dir DIR [--seconds N] [--env K=V ...]
"use strict";

const path = require("node:path");
const root = path.join(__dirname, "..");
const { launchBrowser, openViewer, waitForVideo } = require(path.join(root, "tools", "browser", "browser_session"));
const { startServingDemo, stats } = require(path.join(root, "tools", "browser", "demo_process"));
const { WIDTH, HEIGHT } = require(path.join(root, "tools", "browser", "scene_layout"));
const { capAt, liftCap } = require(path.join(root, "tools", "netimpair", "impair"));

const CAPS_KBPS = [3000, 1500, 800, 300];

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function sample(page) {
  return page.evaluate(async () => {
    for (const r of (await window.viewer.pc.getStats()).values()) {
      if (r.type === "inbound-rtp" && r.kind === "video") {
        return { frames: r.framesDecoded || 0, bytes: r.bytesReceived || 0, frozen: r.totalFreezesDuration || 0,
                 at: performance.now() };
      }
    }
    return { frames: 0, bytes: 0, frozen: 0, at: performance.now() };
  });
}

// One sample a second for `seconds`; returns the per-second series.
async function watchFor(page, seconds) {
  const series = [];
  let last = await sample(page);
  for (let i = 0; i < seconds; ++i) {
    await new Promise(r => setTimeout(r, 1000));
    const now = await sample(page);
    const dt = (now.at - last.at) / 1000;
    series.push({ fps: (now.frames - last.frames) / dt, kbps: (now.bytes - last.bytes) * 8 / 1000 / dt,
                  frozen: now.frozen - last.frozen });
    last = now;
  }
  return series;
}

function summary(series) {
  const n = series.length;
  const sum = k => series.reduce((a, s) => a + s[k], 0);
  const firstGood = series.findIndex(s => s.fps >= 25);
  return { fps: +(sum("fps") / n).toFixed(1), frozen_s_per_min: +(sum("frozen") * 60 / n).toFixed(1),
           kbps: Math.round(sum("kbps") / n), to_25fps_s: firstGood < 0 ? null : firstGood + 1 };
}

async function main() {
  const seconds = Number(option("--seconds", "20"));
  for (let i = 0; i < process.argv.length; ++i) {
    if (process.argv[i] === "--env") {
      const [k, v] = process.argv[i + 1].split("=");
      process.env[k] = v;
    }
  }
  liftCap();
  const demo = await startServingDemo(option("--demo"), option("--client-dir"), { args: ["--scene", "grain"] });
  const browser = await launchBrowser();
  const result = { seconds_per_cap: seconds, caps: {} };
  try {
    const page = await openViewer(browser, `http://127.0.0.1:${demo.port}/`);
    await waitForVideo(page, WIDTH, HEIGHT, 60000);
    result.free = summary(await watchFor(page, seconds));
    for (const kbps of CAPS_KBPS) {
      capAt(kbps);
      const s = summary(await watchFor(page, seconds));
      s.encoder_target_kbps = (await stats(demo.port)).encoder_target_kbps;
      result.caps[kbps] = s;
    }
    liftCap();
    const after = await watchFor(page, 60);
    const full = result.free.kbps;
    const back = after.findIndex(s => s.kbps >= 0.9 * full);
    result.lift_to_90pct_s = back < 0 ? null : back + 1;
  } finally {
    liftCap();
    await browser.close();
    demo.child.kill("SIGTERM");
    await demo.exited;
  }
  console.log(JSON.stringify(result));
}

main().catch(e => { console.error(e); process.exit(1); });
