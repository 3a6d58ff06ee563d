// Headless proof that frames flow: opens the viewer in headless chromium
// (N times at once with --viewers N), watches for a while and saves the
// last frame the first viewer decoded.
//   node capture_frame.js --url http://127.0.0.1:8090/ --out frame.png [--seconds 5] [--viewers N]
"use strict";

const fs = require("node:fs");
const { launchBrowser, watchViewer, inboundStats, framePng } = require("./browser_session");
const { WIDTH, HEIGHT } = require("./scene_layout");
const { option } = require("./options");

async function main() {
  const url = option("--url", "http://127.0.0.1:8090/");
  const out = option("--out", "cvchat-frame.png");
  const seconds = Number(option("--seconds", "5"));
  const viewers = Number(option("--viewers", "1"));
  const browser = await launchBrowser({ reachable: [new URL(url).hostname] });
  try {
    const pages = await Promise.all(
      Array.from({ length: viewers }, () => watchViewer(browser, url, WIDTH, HEIGHT, 30000)));
    const first = await Promise.all(pages.map(inboundStats));
    await pages[0].waitForTimeout(seconds * 1000);
    const last = await Promise.all(pages.map(inboundStats));
    fs.writeFileSync(out, await framePng(pages[0]));
    last.forEach((l, i) => {
      const fps = (l.framesDecoded - first[i].framesDecoded) / seconds;
      console.log(`browser: viewer ${i + 1} of ${viewers}: ${l.frameWidth}x${l.frameHeight} video,` +
                  ` ${l.framesDecoded} frames decoded, ${fps.toFixed(1)} fps over ${seconds} s`);
      if (l.framesDecoded <= first[i].framesDecoded) throw new Error(`viewer ${i + 1}: frames stopped arriving`);
    });
    console.log(`browser: last frame of viewer 1 saved to ${out}`);
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error("capture_frame: " + e.message);
  process.exit(1);
});
