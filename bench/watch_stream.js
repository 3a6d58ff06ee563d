// Watches the reference client's stream in headless chromium for the
// benchmark. For every video frame the page presents it samples the
// patches of the demo scene's frame counter that the benchmark names in
// --layout (the benchmark decodes them with the scene's own reader), and
// notes the frame's presentation time on the wall clock the sender uses.
//   node watch_stream.js --url URL --seconds S --out FILE --layout JSON
// Prints "window-start" and "window-end" as the measured window opens and
// closes, "written" once FILE is complete, and closes chromium when its
// stdin closes. FILE has one record a line (times in epoch ms):
//   clock OFFSET_MS                          Date.now() minus the page's clock
//   stats WHEN RECEIVED ACCEPTED ENCODED SENT   the sender's /stats
//   decoded WHEN FRAMES_DECODED               the browser's inbound-rtp
//   arrival PRESENTATION EXPECTED_DISPLAY M1 .. M49   patch means, 0..255
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { launchBrowser, openViewer, waitForVideo, inboundStats } =
    require(path.join(__dirname, "..", "tests", "browser", "browser_session"));

function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`${name} is missing`);
  return process.argv[i + 1];
}

// Runs in the page: a collector fed by requestVideoFrameCallback. The
// page's clock (timeOrigin + its timestamps) is shifted onto the wall
// clock by the offset measured once here.
function installCollector(layout) {
  const [boxX, boxY, boxW, boxH] = layout.box;
  const canvas = document.createElement("canvas");
  canvas.width = boxW;
  canvas.height = boxH;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const video = document.getElementById("video");
  const offset = Date.now() - (performance.timeOrigin + performance.now());
  const wall = t => performance.timeOrigin + t + offset;
  const half = Math.floor(layout.patch / 2);
  window.benchArrivals = [];
  const onFrame = (now, meta) => {
    ctx.drawImage(video, boxX, boxY, boxW, boxH, 0, 0, boxW, boxH);
    const data = ctx.getImageData(0, 0, boxW, boxH).data;
    const means = layout.patches.map(([x, y]) => {
      let sum = 0;
      for (let dy = -half; dy <= half; ++dy) {
        for (let dx = -half; dx <= half; ++dx) {
          const i = ((y - boxY + dy) * boxW + (x - boxX + dx)) * 4;
          sum += (data[i] + data[i + 1] + data[i + 2]) / 3;
        }
      }
      return Math.round(sum / (layout.patch * layout.patch));
    });
    window.benchArrivals.push([wall(meta.presentationTime), wall(meta.expectedDisplayTime), ...means]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  return offset;
}

async function senderStats(url) {
  const when = Date.now();
  const s = await (await fetch(new URL("/stats", url))).json();
  return `stats ${when} ${s.frames_received} ${s.frames_accepted} ${s.frames_encoded} ${s.frames_sent}`;
}

async function main() {
  const url = option("--url");
  const seconds = Number(option("--seconds"));
  const out = option("--out");
  const layout = JSON.parse(option("--layout"));
  const stdinClosed = new Promise(resolve => {
    process.stdin.on("end", resolve);
    process.stdin.on("error", resolve);
    process.stdin.resume();
  });
  const browser = await launchBrowser();
  try {
    const page = await openViewer(browser, url);
    await waitForVideo(page, layout.width, layout.height, 30000);
    const lines = [`clock ${await page.evaluate(installCollector, layout)}`];
    // Let the stream settle (rate control, jitter buffer) before measuring.
    await page.waitForTimeout(2000);

    console.log("window-start");
    const from = Date.now();
    lines.push(await senderStats(url), `decoded ${Date.now()} ${(await inboundStats(page)).framesDecoded}`);
    await page.waitForTimeout(seconds * 1000);
    lines.push(await senderStats(url), `decoded ${Date.now()} ${(await inboundStats(page)).framesDecoded}`);
    const to = Date.now();
    console.log("window-end");

    for (const a of await page.evaluate(() => window.benchArrivals)) {
      if (a[0] >= from && a[0] <= to) lines.push(`arrival ${a.join(" ")}`);
    }
    fs.writeFileSync(out, lines.join("\n") + "\n");
    console.log("written");
    await stdinClosed;
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error("watch_stream: " + e.message);
  process.exit(1);
});
