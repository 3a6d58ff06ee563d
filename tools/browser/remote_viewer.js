// A viewer on a test host: opens the viewer page at URL in chromium or
// firefox (PAGES of them in one browser), waits until each plays and
// frames keep coming (the count rises in each of three windows), and
// prints one JSON line: the first page's state, the frames it counted, the
// selected candidate pair's types (from its stats), and for every page
// join_ms (POST /whep to the first presented frame) and load_ms (page
// start, gathering included, to that frame). With --stay-s it prints
// {"watching": PAGES} once all play and keeps them open S seconds more
// before the result. With --collect-s S and --layout JSON (the scene's page
// layout) the first page notes the counter's patch means of every frame it
// presents for S seconds, with their presentation times on the wall clock,
// as "arrivals" in the result. Exits 1 with the reason when a page does not
// play.
//   node remote_viewer.js --browser chromium|firefox --url URL [--timeout-ms N] [--pages N] [--stay-s S]
//                         [--collect-s S --layout JSON]
// Run inside the host's namespace (ip netns exec), so that the browser's
// addresses are the host's.
"use strict";

const { option } = require("./options");
const { installCounterSampler, installCounterCollector } = require("./scene_layout");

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

// Runs in the page before its own script: notes when the first frame is
// presented, on the page's clock.
function noteFirstFrame() {
  document.addEventListener("DOMContentLoaded", () => {
    const video = document.getElementById("video");
    if (video) video.requestVideoFrameCallback((now, meta) => { window.firstFrameAt = meta.presentationTime; });
  });
}

// Runs in the page: its join times, from the resource timing of its last
// request to /whep (the POST; the OPTIONS comes before it).
function joinTimes() {
  const whep = performance.getEntriesByType("resource").filter(e => new URL(e.name).pathname === "/whep");
  const post = whep[whep.length - 1];
  if (window.firstFrameAt === undefined || post === undefined) return { join_ms: null, load_ms: null };
  return { join_ms: window.firstFrameAt - post.startTime, load_ms: window.firstFrameAt };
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

async function openPages(kind, url, count) {
  const pages = [];
  if (kind === "firefox") {
    const { launchFirefox } = require("./firefox_session");
    const browser = await launchFirefox();
    for (let i = 0; i < count; ++i) {
      const page = await browser.newPage();
      await page.evaluateOnNewDocument(noteFirstFrame);
      await page.goto(url);
      pages.push(page);
    }
    return { browser, pages };
  }
  const { launchBrowser } = require("./browser_session");
  const browser = await launchBrowser({ reachable: [new URL(url).hostname] });
  for (let i = 0; i < count; ++i) {
    const page = await browser.newPage();
    await page.addInitScript(noteFirstFrame);
    await page.goto(url);
    // Playwright's waitForFunction takes (fn, arg, options).
    page.waitForFunction = (original => (fn, options, arg) => original.call(page, fn, arg, options))(
      page.waitForFunction);
    pages.push(page);
  }
  return { browser, pages };
}

// Waits until page plays and its frames rise in three windows in a row.
async function playing(page, timeoutMs) {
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
  return state;
}

async function main() {
  const kind = option("--browser", "chromium");
  const url = option("--url");
  const timeoutMs = Number(option("--timeout-ms", "60000"));
  const count = Number(option("--pages", "1"));
  const stayS = Number(option("--stay-s", "0"));
  const collectS = Number(option("--collect-s", "0"));
  const { browser, pages } = await openPages(kind, url, count);
  try {
    const states = await Promise.all(pages.map(page => playing(page, timeoutMs)));
    const joins = await Promise.all(pages.map(page => page.evaluate(joinTimes)));
    if (stayS > 0) {
      process.stdout.write(JSON.stringify({ watching: count }) + "\n");
      await new Promise(r => setTimeout(r, stayS * 1000));
    }
    let arrivals;
    if (collectS > 0) {
      await pages[0].evaluate(installCounterSampler, JSON.parse(option("--layout")));
      await pages[0].evaluate(installCounterCollector);
      await new Promise(r => setTimeout(r, collectS * 1000));
      arrivals = await pages[0].evaluate(() => window.counterArrivals);
    }
    const pair = await pages[0].evaluate(selectedPair);
    process.stdout.write(JSON.stringify({ ok: true, ...states[0], pair, joins, arrivals }) + "\n");
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e.message || e) }) + "\n");
  process.exit(1);
});
