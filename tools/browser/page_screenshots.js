// The README's pictures of the viewer page, from a real run: the demo host
// with one place, a page that plays (live), a second page that finds the
// place taken (full), then the host stopped under the first (ended).
//   node page_screenshots.js --demo BIN --lib DIR --out DIR
"use strict";

const path = require("node:path");
const { launchBrowser } = require("./browser_session");
const { startServingDemo } = require("./demo_process");
const { option } = require("./options");

const VIEWPORT = { width: 960, height: 780 };

async function waitForState(page, state, timeoutMs) {
  await page.waitForFunction(s => document.getElementById("screen").dataset.state === s, state,
                             { timeout: timeoutMs, polling: 100 });
}

async function main() {
  const demoPath = option("--demo");
  const libDir = option("--lib");
  const out = option("--out");
  process.env.CORVANE_MAX_VIEWERS = "1";
  const demo = await startServingDemo(demoPath, libDir);
  const browser = await launchBrowser();
  try {
    const url = `http://127.0.0.1:${demo.port}/`;
    const first = await browser.newPage({ viewport: VIEWPORT });
    await first.goto(url);
    await waitForState(first, "live", 30000);
    // A few seconds for the figures (they are read once a second).
    await first.waitForFunction(() => window.viewer.figures && window.viewer.figures.kbps > 0 &&
                                      window.viewer.frames > 90, null, { timeout: 20000 });
    await first.screenshot({ path: path.join(out, "viewer-live.png") });

    const second = await browser.newPage({ viewport: VIEWPORT });
    await second.goto(url);
    await waitForState(second, "full", 20000);
    await second.screenshot({ path: path.join(out, "viewer-full.png") });
    await second.close();

    demo.child.kill("SIGINT");
    await demo.exited;
    await waitForState(first, "ended", 10000);
    await first.screenshot({ path: path.join(out, "viewer-ended.png") });
    console.log(`page_screenshots: viewer-live.png, viewer-full.png, viewer-ended.png in ${out}`);
  } finally {
    await browser.close();
    if (demo.child.exitCode === null) demo.child.kill("SIGKILL");
  }
}

main().catch(e => {
  console.error("page_screenshots: " + e.message);
  process.exit(1);
});
