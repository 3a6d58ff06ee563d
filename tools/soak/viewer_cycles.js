// The soak run's viewer-cycles mode: a headless chromium viewer connects,
// watches until frames come, and leaves (its page closes and sends its
// DELETE), again and again; after each cycle, once the server lists no
// viewer, the demo process's resident memory is read. Writes one CSV line
// per cycle and a summary (RSS after the first cycle and after the last).
//   node viewer_cycles.js --url http://127.0.0.1:PORT/ --pid PID --cycles N --csv FILE [--watch-ms MS]
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const browserDir = path.join(__dirname, "..", "browser");
const { launchBrowser, watchViewer } = require(path.join(browserDir, "browser_session"));
const { stats } = require(path.join(browserDir, "demo_process"));
const { WIDTH, HEIGHT } = require(path.join(browserDir, "scene_layout"));
const { option } = require(path.join(browserDir, "options"));

function rssKb(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
}

async function main() {
  const url = option("--url", "http://127.0.0.1:8090/");
  const port = Number(new URL(url).port);
  const pid = Number(option("--pid", "0"));
  const cycles = Number(option("--cycles", "100"));
  const watchMs = Number(option("--watch-ms", "500"));
  const csv = option("--csv", "viewer-cycles.csv");
  const lines = ["cycle,rss_kb,join_ms,viewers_total"];
  const browser = await launchBrowser();
  let first = 0;
  let last = 0;
  try {
    for (let cycle = 1; cycle <= cycles; ++cycle) {
      const started = Date.now();
      const page = await watchViewer(browser, url, WIDTH, HEIGHT, 30000);
      const joinMs = Date.now() - started;
      await page.waitForTimeout(watchMs);
      await page.close();
      const deadline = Date.now() + 15000;
      let s = await stats(port);
      while (s.viewers !== 0 && Date.now() < deadline) {
        await new Promise(r => setTimeout(r, 100));
        s = await stats(port);
      }
      if (s.viewers !== 0) throw new Error(`cycle ${cycle}: the viewer is still listed 15 s after it left`);
      last = rssKb(pid);
      if (cycle === 1) first = last;
      lines.push(`${cycle},${last},${joinMs},${s.viewers_total}`);
      console.log(`viewer cycle ${cycle}: RSS ${(last / 1024).toFixed(1)} MiB (joined in ${joinMs} ms)`);
    }
  } finally {
    await browser.close();
    fs.writeFileSync(csv, lines.join("\n") + "\n");
  }
  const grown = (last - first) / 1024;
  console.log(`viewer cycles: ${cycles}, RSS after the first ${(first / 1024).toFixed(1)} MiB, after the last ` +
              `${(last / 1024).toFixed(1)} MiB (${grown >= 0 ? "+" : ""}${grown.toFixed(1)} MiB)`);
  if (grown > 50) process.exitCode = 1;
}

main().catch(e => {
  console.error("viewer_cycles: " + e.message);
  process.exit(1);
});
