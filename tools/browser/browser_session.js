// Debian's chromium under playwright-core, watching the cvchat viewer page.
// Shared by the browser tests and the tools that watch a stream (the
// demo's headless mode, the soak viewer, the benchmark's driver).
"use strict";

const { execFileSync } = require("node:child_process");
const { chromium } = require("playwright-core");
const { installCounterSampler, pageLayout } = require("./scene_layout");

// Playwright's own --disable-features list is replaced by ours, not merged
// with it, so its entries are repeated here next to ours (no mDNS
// candidates: the page needs plain addresses to keep its loopback ones).
const DISABLED_FEATURES = [
  "WebRtcHideLocalIpsWithMdns",
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsUpgrades",
  "HttpsFirstBalancedModeAutoEnable",
  "LensOverlay",
  "MediaRouter",
  "PaintHolding",
  "ThirdPartyStoragePartitioning",
  "OptimizationHints",
  "NetworkTimeServiceQuerying",
  "AimEnabled",
  "PreconnectToSearch",
];

// Nothing leaves the machine: every host but 127.0.0.1 (and those a test
// host reaches, see launchBrowser) resolves to nothing and the background
// services that phone home are off.
const CHROMIUM_ARGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-features=" + DISABLED_FEATURES.join(","),
  "--autoplay-policy=no-user-gesture-required",
];

function chromiumPath() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch (e) {
      // try the next name
    }
  }
  throw new Error("chromium is not on PATH (scripts/setup.sh demo installs it)");
}

// A fresh browser with a fresh, empty profile (Playwright makes one per
// launch and adds --no-sandbox itself when it must). reachable: addresses
// besides 127.0.0.1 that pages may load from (a sender on a test host).
async function launchBrowser({ reachable = [] } = {}) {
  const rules = "--host-resolver-rules=MAP * ~NOTFOUND , " + ["127.0.0.1", ...reachable].map(a => "EXCLUDE " + a).join(" , ");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: [...CHROMIUM_ARGS, rules] });
}

async function openViewer(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  await page.goto(url);
  return page;
}

// Waits until the video shows frames of the given size; returns the
// viewer's state. Throws with the page's own error text on failure.
async function waitForVideo(page, width, height, timeoutMs) {
  try {
    await page.waitForFunction(
      ([w, h]) => {
        const v = window.viewer;
        if (v.state === "failed") return true;
        const video = document.getElementById("video");
        return v.frames > 0 && video.videoWidth === w && video.videoHeight === h;
      },
      [width, height],
      { timeout: timeoutMs, polling: 100 },
    );
  } catch (e) {
    const state = await viewerState(page);
    throw new Error(`no ${width}x${height} video within ${timeoutMs} ms: ${JSON.stringify(state)}`);
  }
  const state = await viewerState(page);
  if (state.state === "failed") throw new Error("viewer failed: " + state.error);
  return state;
}

// Waits until the video has played `seconds` more of the stream than it
// had at the call: a fresh stream's first pictures are coarse, and a
// decoder that just joined may still wait for its keyframe. Colours and
// frame counts are read after that.
async function waitForPlayed(page, seconds, timeoutMs) {
  const since = await page.evaluate(() => document.getElementById("video").currentTime);
  try {
    await page.waitForFunction(t => document.getElementById("video").currentTime >= t,
                               since + seconds, { timeout: timeoutMs, polling: 100 });
  } catch (e) {
    throw new Error(`the video did not play ${seconds} s within ${timeoutMs} ms: ${JSON.stringify(await viewerState(page))}`);
  }
}

// Opens the viewer page and waits until it plays the stream at width x
// height: how every watcher starts. Returns the page.
async function watchViewer(browser, url, width, height, timeoutMs) {
  const page = await openViewer(browser, url);
  await waitForVideo(page, width, height, timeoutMs);
  return page;
}

async function viewerState(page) {
  return page.evaluate(() => {
    const v = window.viewer;
    const video = document.getElementById("video");
    return { state: v.state, error: v.error, session: v.session, frames: v.frames,
             videoWidth: video.videoWidth, videoHeight: video.videoHeight };
  });
}

// framesDecoded and framesReceived of the inbound video, from getStats,
// with its size, the resends it received and the NACKs it sent.
async function inboundStats(page) {
  return page.evaluate(async () => {
    const stats = await window.viewer.pc.getStats();
    for (const report of stats.values()) {
      if (report.type === "inbound-rtp" && report.kind === "video") {
        return { framesDecoded: report.framesDecoded || 0, framesReceived: report.framesReceived || 0,
                 frameWidth: report.frameWidth || 0, frameHeight: report.frameHeight || 0,
                 retransmittedPacketsReceived: report.retransmittedPacketsReceived || 0,
                 nackCount: report.nackCount || 0 };
      }
    }
    return { framesDecoded: 0, framesReceived: 0, frameWidth: 0, frameHeight: 0, retransmittedPacketsReceived: 0,
             nackCount: 0 };
  });
}

// The mean colour of a size x size patch centred on each point, from the
// current video frame at its own resolution.
async function sampleColours(page, points, size) {
  return page.evaluate(([pts, n]) => {
    const video = document.getElementById("video");
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(video, 0, 0);
    return pts.map(([x, y]) => {
      const data = ctx.getImageData(x - n / 2, y - n / 2, n, n).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < data.length; i += 4) {
        sum[0] += data[i];
        sum[1] += data[i + 1];
        sum[2] += data[i + 2];
      }
      const count = data.length / 4;
      return sum.map(s => Math.round(s / count));
    });
  }, [points, size]);
}

// The current video frame as a PNG, at the video's own resolution.
async function framePng(page) {
  const dataUrl = await page.evaluate(() => {
    const video = document.getElementById("video");
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext("2d").drawImage(video, 0, 0);
    return canvas.toDataURL("image/png");
  });
  return Buffer.from(dataUrl.slice(dataUrl.indexOf(",") + 1), "base64");
}

// Watches the pictures the page shows for `seconds` and tells them apart by
// the demo scene's frame counter (read by the scene's own reader, `scene`
// from scene_layout.js sceneReader) and its scrolling bars, whose offset
// follows the counter. Each callback draws the video once and reads the
// counter and both bar rows from that one copy: reading the live video
// again would catch the next picture half-way through a sample.
//   repeats:  a picture shown again (the same counter twice in a row);
//   skipped:  rendered pictures never shown, beyond those the browser
//             itself did not present (its presentedFrames count);
//   torn:     a picture that mixes two rendered frames (a counter that
//             does not read, or bars at an offset that is not the
//             counter's, or not the same at the top and the bottom);
//   first, last: the counters of the first and last whole pictures.
async function watchPictures(page, seconds, scene) {
  await page.evaluate(installCounterSampler, pageLayout(scene));
  const seen = await page.evaluate(async ([ms, L]) => {
    const video = document.getElementById("video");
    const frame = document.createElement("canvas");
    frame.width = L.width;
    frame.height = L.height;
    const ctx = frame.getContext("2d", { willReadFrequently: true });
    const lum = (d, i) => (d[i] + d[i + 1] + d[i + 2]) / 3;
    // The x where the black bar ends and the white one starts.
    function barOffset(row) {
      const d = ctx.getImageData(0, row, L.width, 1).data;
      for (let x = 0; x < L.width; ++x) {
        const before = (x - 3 + L.width) % L.width, after = (x + 3) % L.width;
        const prev = (x - 1 + L.width) % L.width;
        if (lum(d, before * 4) < 60 && lum(d, after * 4) > 200 && lum(d, prev * 4) < 128 && lum(d, x * 4) >= 128) {
          return x;
        }
      }
      return -1;
    }
    const seen = [];
    await new Promise(resolve => {
      const end = performance.now() + ms;
      const onFrame = (now, meta) => {
        ctx.drawImage(video, 0, 0, L.width, L.height);
        seen.push({ means: window.sceneCounterMeans(frame), top: barOffset(L.barRows[0]),
                    bottom: barOffset(L.barRows[1]), presented: meta.presentedFrames });
        if (now < end) video.requestVideoFrameCallback(onFrame); else resolve();
      };
      video.requestVideoFrameCallback(onFrame);
    });
    return seen;
  }, [seconds * 1000, pageLayout(scene)]);
  const counters = scene.decode(seen.map(s => s.means));
  const near = (a, b) => Math.min(Math.abs(a - b), scene.width - Math.abs(a - b)) <= 4;
  seen.forEach((s, i) => {
    s.counter = counters[i];
    s.whole = s.counter >= 0 && near(s.top, s.bottom) && near(s.top, (s.counter * scene.barStep) % scene.width);
  });
  let repeats = 0, skipped = 0, torn = 0;
  let last = null;
  const tornSamples = [];
  for (const s of seen) {
    if (!s.whole) {
      torn++;
      tornSamples.push({ counter: s.counter, top: s.top, bottom: s.bottom });
      continue;
    }
    if (last !== null) {
      const dn = s.counter - last.counter, dp = s.presented - last.presented;
      if (dn === 0) repeats++;
      else if (dn > dp) skipped += dn - dp;
    }
    last = s;
  }
  const whole = seen.filter(s => s.whole);
  return { shown: seen.length, whole: whole.length, repeats, skipped, torn, tornSamples: tornSamples.slice(0, 3),
           first: whole.length > 0 ? whole[0].counter : -1, last: whole.length > 0 ? whole[whole.length - 1].counter : -1 };
}

module.exports = { launchBrowser, openViewer, waitForVideo, waitForPlayed, watchViewer, viewerState, inboundStats, sampleColours,
                   framePng, watchPictures };
