// The soak run's viewer: headless chromium watches the demo host for the
// whole run, optionally leaving and coming back every few seconds, and
// logs what it decoded once a minute.
//   node soak_viewer.js --url http://127.0.0.1:PORT/ --seconds N [--reconnect S] [--out last.png]
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const browserDir = path.join(__dirname, "..", "browser");
const { launchBrowser, watchViewer, inboundStats, framePng } =
  require(path.join(browserDir, "browser_session"));
const { WIDTH, HEIGHT } = require(path.join(browserDir, "scene_layout"));
const { option } = require(path.join(browserDir, "options"));

let stopping = false;
process.on("SIGINT", () => { stopping = true; });
process.on("SIGTERM", () => { stopping = true; });

async function sleepUnlessStopped(ms) {
  const end = Date.now() + ms;
  while (!stopping && Date.now() < end) await new Promise(r => setTimeout(r, Math.min(250, end - Date.now())));
}

async function main() {
  const url = option("--url", "http://127.0.0.1:8090/");
  const seconds = Number(option("--seconds", "600"));
  const reconnect = Number(option("--reconnect", "0"));
  const out = option("--out", "");
  const deadline = Date.now() + seconds * 1000;
  const browser = await launchBrowser();
  let connects = 0;
  let decoded = 0;  // frames decoded by viewers that have left
  try {
    let page = await watchViewer(browser, url, WIDTH, HEIGHT, 30000);
    connects++;
    let since = Date.now();
    let lastLog = Date.now();
    while (!stopping && Date.now() < deadline) {
      await sleepUnlessStopped(1000);
      if (Date.now() - lastLog >= 60000) {
        const now = await inboundStats(page);
        console.log(`viewer: ${Math.round((Date.now() - since) / 1000)} s into connection ${connects}, ` +
                    `${decoded + now.framesDecoded} frames decoded in all`);
        lastLog = Date.now();
      }
      if (reconnect > 0 && Date.now() - since >= reconnect * 1000 && Date.now() < deadline) {
        decoded += (await inboundStats(page)).framesDecoded;
        await page.close();
        page = await watchViewer(browser, url, WIDTH, HEIGHT, 30000);
        connects++;
        since = Date.now();
      }
    }
    const last = await inboundStats(page);
    if (out) fs.writeFileSync(out, await framePng(page));
    console.log(`viewer: ${connects} connection(s), ${decoded + last.framesDecoded} frames decoded, ` +
                `last ${last.frameWidth}x${last.frameHeight}${out ? "; last frame saved to " + out : ""}`);
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error("soak_viewer: " + e.message);
  process.exit(1);
});
