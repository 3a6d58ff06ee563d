// Headless proof that frames flow: opens the viewer in headless chromium,
// watches for a while and saves the last frame the browser decoded.
//   node capture_frame.js --url http://127.0.0.1:8090/ --out frame.png [--seconds 5]
"use strict";

const fs = require("node:fs");
const { launchBrowser, openViewer, waitForVideo, inboundStats, framePng } = require("./browser_session");
const { WIDTH, HEIGHT } = require("./scene_layout");

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const url = option("--url", "http://127.0.0.1:8090/");
  const out = option("--out", "cvchat-frame.png");
  const seconds = Number(option("--seconds", "5"));
  const browser = await launchBrowser();
  try {
    const page = await openViewer(browser, url);
    await waitForVideo(page, WIDTH, HEIGHT, 20000);
    const first = await inboundStats(page);
    await page.waitForTimeout(seconds * 1000);
    const last = await inboundStats(page);
    fs.writeFileSync(out, await framePng(page));
    const fps = (last.framesDecoded - first.framesDecoded) / seconds;
    console.log(`browser: ${last.frameWidth}x${last.frameHeight} video, ${last.framesDecoded} frames decoded,` +
                ` ${fps.toFixed(1)} fps over ${seconds} s; last frame saved to ${out}`);
    if (last.framesDecoded <= first.framesDecoded) throw new Error("frames stopped arriving");
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error("capture_frame: " + e.message);
  process.exit(1);
});
