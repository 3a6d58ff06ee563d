// A viewer on a test host: opens the viewer page at URL in chromium or
// firefox, waits until it plays and frames keep coming (the count rises in
// each of three windows), and prints one JSON line: the page's state, the
// frames it counted and the selected candidate pair's types (from its
// stats). Exits 1 with the reason when it does not play.
//   node remote_viewer.js --browser chromium|firefox --url URL [--timeout-ms N]
// Run inside the host's namespace (ip netns exec), so that the browser's
// addresses are the host's.
"use strict";

const { option } = require("./options");

// Runs in the page: the candidate types of the pair in use.
async function selectedPair() {
  const stats = await window.viewer.pc.getStats();
  let pair = null;
  for (const r of stats.values()) {
    if (r.type === "transport" && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId);
  }
  if (pair === null) {
    for (const r of stats.values()) {
      if (r.type === "candidate-pair" && (r.selected || (r.nominated && r.state === "succeeded"))) pair = r;
    }
  }
  if (pair === null || pair === undefined) return null;
  const local = stats.get(pair.localCandidateId) || {};
  const remote = stats.get(pair.remoteCandidateId) || {};
  return { local: local.candidateType || "", remote: remote.candidateType || "",
           localAddress: local.address || local.ip || "", remoteAddress: remote.address || remote.ip || "" };
}

function pageState() {
  const v = window.viewer;
  return { state: v.state, error: v.error, frames: v.frames, width: v.width, height: v.height };
}

// Both drivers' pages take waitForFunction(fn, options, arg) and
// evaluate(fn): the one shape used here.
async function waitFor(page, fn, arg, timeoutMs) {
  await page.waitForFunction(fn, { timeout: timeoutMs, polling: 100 }, arg);
}

async function openPage(kind, url) {
  if (kind === "firefox") {
    const { launchFirefox } = require("./firefox_session");
    const browser = await launchFirefox();
    const page = await browser.newPage();
    await page.goto(url);
    return { browser, page };
  }
  const { launchBrowser } = require("./browser_session");
  const host = new URL(url).hostname;
  const browser = await launchBrowser({ reachable: [host] });
  const page = await browser.newPage();
  await page.goto(url);
  // Playwright's waitForFunction takes (fn, arg, options).
  page.waitForFunction = ((original) => (fn, options, arg) => original.call(page, fn, arg, options))(
    page.waitForFunction);
  return { browser, page };
}

async function main() {
  const kind = option("--browser", "chromium");
  const url = option("--url");
  const timeoutMs = Number(option("--timeout-ms", "60000"));
  const { browser, page } = await openPage(kind, url);
  try {
    try {
      await waitFor(page, () => window.viewer && (window.viewer.frames > 0 || window.viewer.state === "failed"),
                    undefined, timeoutMs);
    } catch (e) {
      throw new Error(`no video within ${timeoutMs} ms: ${JSON.stringify(await page.evaluate(pageState))}`);
    }
    let state = await page.evaluate(pageState);
    if (state.state === "failed") throw new Error("the viewer failed: " + state.error);
    for (let round = 0; round < 3; ++round) {
      const before = state.frames;
      try {
        await waitFor(page, seen => window.viewer.frames > seen, before, 15000);
      } catch (e) {
        throw new Error(`frames stopped at ${before}: ${JSON.stringify(await page.evaluate(pageState))}`);
      }
      state = await page.evaluate(pageState);
    }
    const pair = await page.evaluate(selectedPair);
    process.stdout.write(JSON.stringify({ ok: true, ...state, pair }) + "\n");
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e.message || e) }) + "\n");
  process.exit(1);
});
