// The first viewer's cold join: a fresh demo host per round, one headless
// Chromium page, and from the page's own clocks the time from its POST
// /whep to the answer and to the first picture presented. A second page
// then joins the running stream (warm) for comparison.
//   node bench/cold_join.js --demo BIN --lib DIR [--rounds N]
"use strict";

const { launchBrowser } = require("../tools/browser/browser_session");
const { startServingDemo } = require("../tools/browser/demo_process");
const { option } = require("../tools/browser/options");

// The page's POST /whep (request start to response end) and its first
// picture, both from the request's start, in ms.
async function joinTimes(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("cvchat-first-picture").length > 0, null,
                             { timeout: 30000, polling: 20 });
  const times = await page.evaluate(() => {
    const post = performance.getEntriesByType("resource").find(e => new URL(e.name).pathname === "/whep");
    const picture = performance.getEntriesByName("cvchat-first-picture")[0];
    return { answer: post.responseEnd - post.startTime, picture: picture.startTime - post.startTime };
  });
  return { page, times };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

async function main() {
  const demoPath = option("--demo");
  const libDir = option("--lib");
  const rounds = Number(option("--rounds", "10"));
  const browser = await launchBrowser();
  const cold = [], warm = [];
  try {
    for (let i = 0; i < rounds; i++) {
      const demo = await startServingDemo(demoPath, libDir);
      const url = `http://127.0.0.1:${demo.port}/`;
      const first = await joinTimes(browser, url);
      const second = await joinTimes(browser, url);
      cold.push(first.times);
      warm.push(second.times);
      console.log(`round ${i + 1}: cold answer ${first.times.answer.toFixed(0)} ms, first picture ` +
                  `${first.times.picture.toFixed(0)} ms; warm answer ${second.times.answer.toFixed(0)} ms, ` +
                  `first picture ${second.times.picture.toFixed(0)} ms`);
      await first.page.close();
      await second.page.close();
      demo.child.kill("SIGINT");
      await demo.exited;
    }
  } finally {
    await browser.close();
  }
  for (const [name, list] of [["cold", cold], ["warm", warm]]) {
    for (const key of ["answer", "picture"]) {
      const values = list.map(t => t[key]);
      console.log(`${name} ${key}: p50 ${percentile(values, 0.5).toFixed(0)} ms, p95 ` +
                  `${percentile(values, 0.95).toFixed(0)} ms (${values.length} rounds, ${require("node:os").cpus().length} cores)`);
    }
  }
}

main().catch(e => {
  console.error("cold_join: " + e.message);
  process.exit(1);
});
