// Watches the reference client's stream in headless chromium for the
// benchmark: reads the frame number the demo scene draws into every video
// frame as it is presented, and reports when each number was shown, on
// the wall clock the sender uses too (same machine).
//   node watch_stream.js --url http://127.0.0.1:PORT/ --seconds S --out FILE
// Prints "window-start" and "window-end" on stdout as the measured window
// opens and closes, so that the sender can sample its CPU at those moments.
// FILE gets one line per record:
//   arrival COUNTER DISPLAY_MS CALLBACK_MS RECEIVE_MS   (epoch ms; -1 counter: unreadable)
//   stats WHEN_MS RECEIVED ACCEPTED ENCODED SENT       (the sender's /stats)
//   decoded WHEN_MS FRAMES_DECODED                     (the browser's inbound-rtp)
//   clock OFFSET_MS                                     (Date.now() minus the page's epoch clock)
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { launchBrowser, openViewer, waitForVideo, inboundStats } =
    require(path.join(__dirname, "..", "tests", "browser", "browser_session"));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// demo/scene_layout.h: the counter box and its seven-segment digits.
const LAYOUT = (() => {
  const W = 1280, H = 960, digits = 7, dw = 60, dh = 100, gap = 16, seg = 12, pad = 20;
  const boxW = digits * dw + (digits - 1) * gap + 2 * pad;
  const boxH = dh + 2 * pad;
  return { boxX: (W - boxW) / 2, boxY: (H - boxH) / 2, boxW, boxH, digits, dw, dh, gap, seg, pad };
})();

// Runs in the page: a collector fed by requestVideoFrameCallback.
function installCollector(layout) {
  const L = layout;
  const canvas = document.createElement("canvas");
  canvas.width = L.boxW;
  canvas.height = L.boxH;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const centres = [[L.dw / 2, L.seg / 2], [L.dw - L.seg / 2, L.dh / 4], [L.dw - L.seg / 2, 3 * L.dh / 4],
                   [L.dw / 2, L.dh - L.seg / 2], [L.seg / 2, 3 * L.dh / 4], [L.seg / 2, L.dh / 4],
                   [L.dw / 2, L.dh / 2]];
  const patterns = [0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F];
  const video = document.getElementById("video");
  const origin = performance.timeOrigin;
  window.benchArrivals = [];
  const onFrame = (now, meta) => {
    ctx.drawImage(video, L.boxX, L.boxY, L.boxW, L.boxH, 0, 0, L.boxW, L.boxH);
    const data = ctx.getImageData(0, 0, L.boxW, L.boxH).data;
    // Each segment is judged on a 5 x 5 patch at its centre, with a dead
    // band: a compression artefact reads as unreadable, never as a digit.
    const level = (cx, cy) => {
      let sum = 0;
      for (let dy = -2; dy <= 2; ++dy) {
        for (let dx = -2; dx <= 2; ++dx) {
          const i = ((Math.round(cy) + dy) * L.boxW + Math.round(cx) + dx) * 4;
          sum += (data[i] + data[i + 1] + data[i + 2]) / 3;
        }
      }
      const mean = sum / 25;
      return mean > 170 ? 1 : mean < 85 ? 0 : -1;
    };
    let value = 0;
    for (let d = 0; d < L.digits && value >= 0; ++d) {
      let bits = 0;
      for (let s = 0; s < 7 && value >= 0; ++s) {
        const on = level(L.pad + d * (L.dw + L.gap) + centres[s][0], L.pad + centres[s][1]);
        if (on < 0) value = -1;
        else if (on) bits |= 1 << s;
      }
      if (value < 0) break;
      const digit = patterns.indexOf(bits);
      value = digit < 0 ? -1 : value * 10 + digit;
    }
    const receive = meta.receiveTime !== undefined ? origin + meta.receiveTime : -1;
    window.benchArrivals.push([value, origin + meta.expectedDisplayTime, origin + now, receive]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  return Date.now() - (origin + performance.now());
}

async function senderStats(url) {
  const when = Date.now();
  const reply = await fetch(new URL("/stats", url));
  const s = await reply.json();
  return `stats ${when} ${s.frames_received} ${s.frames_accepted} ${s.frames_encoded} ${s.frames_sent}`;
}

async function main() {
  const url = option("--url", "http://127.0.0.1:8090/");
  const seconds = Number(option("--seconds", "10"));
  const out = option("--out", "arrivals.txt");
  const lines = [];
  const browser = await launchBrowser();
  try {
    const page = await openViewer(browser, url);
    await waitForVideo(page, 1280, 960, 30000);
    const offset = await page.evaluate(installCollector, LAYOUT);
    lines.push(`clock ${offset}`);
    // Let the stream settle (rate control, jitter buffer) before measuring.
    await page.waitForTimeout(2000);

    console.log("window-start");
    lines.push(await senderStats(url));
    lines.push(`decoded ${Date.now()} ${(await inboundStats(page)).framesDecoded}`);
    const from = Date.now();
    await page.waitForTimeout(seconds * 1000);
    const to = Date.now();
    lines.push(await senderStats(url));
    lines.push(`decoded ${Date.now()} ${(await inboundStats(page)).framesDecoded}`);
    console.log("window-end");

    const arrivals = await page.evaluate(() => window.benchArrivals);
    for (const [value, display, callback, receive] of arrivals) {
      if (display >= from && display <= to) lines.push(`arrival ${value} ${display} ${callback} ${receive}`);
    }
  } finally {
    await browser.close();
  }
  fs.writeFileSync(out, lines.join("\n") + "\n");
}

main().catch(e => {
  console.error("watch_stream: " + e.message);
  process.exit(1);
});
