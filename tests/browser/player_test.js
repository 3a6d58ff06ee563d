// The viewer page's life as a user sees it: it says what is happening
// (data-state on #screen, the words in #state) and comes back by itself.
// The tests run in order, on one page.
// One demo host is stopped and started again on the same port; the
// second one has a single place, so a second page finds it full.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");

const { launchBrowser, openViewer } = require("../../tools/browser/browser_session");
const { startServingDemo, portIsClosed, stats } = require("../../tools/browser/demo_process");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;

let demo;
let browser;
let page;
let port;

function pageState(p) {
  return p.evaluate(() => ({ state: document.getElementById("screen").dataset.state,
                             words: document.getElementById("state").textContent,
                             frames: window.viewer.frames, session: window.viewer.session,
                             history: window.viewer.history, error: window.viewer.error }));
}

// Waits until the page's data-state is `state` (with pictures counted,
// given withFrames), failing with what the page shows.
async function waitForState(p, state, timeoutMs, withFrames = false) {
  try {
    await p.waitForFunction(([s, frames]) => document.getElementById("screen").dataset.state === s &&
                                             (!frames || window.viewer.frames > 0),
                            [state, withFrames], { timeout: timeoutMs, polling: 50 });
  } catch (e) {
    throw new Error(`not ${state} within ${timeoutMs} ms: ${JSON.stringify(await pageState(p))}`);
  }
  return pageState(p);
}

// The demo host inherits this process's environment.
async function startDemo(env = {}) {
  const saved = { ...process.env };
  Object.assign(process.env, env);
  try {
    return await startServingDemo(DEMO, LIB_DIR, { port });
  } finally {
    process.env = saved;
  }
}

test.before(async () => {
  assert.ok(DEMO && fs.existsSync(DEMO), "CVCHAT_DEMO must name the demo host binary");
  demo = await startDemo();
  port = demo.port;
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (demo && demo.child.exitCode === null) demo.child.kill("SIGKILL");
});

test("the page says connecting, then live once pictures arrive", async () => {
  page = await openViewer(browser, `http://127.0.0.1:${port}/`);
  const live = await waitForState(page, "live", 30000, true);
  assert.equal(live.history[0], "connecting", JSON.stringify(live));
  assert.equal(live.words, "live");
  // The figures come from getStats once a second.
  await page.waitForFunction(() => /\d+ fps · 1280×960 · \d+ kbit\/s · RTT/.test(
    document.getElementById("detail").textContent), null, { timeout: 10000 });
});

test("Reconnect starts a new session at once, counted from zero", async () => {
  const before = await pageState(page);
  await page.click("#reconnect");
  const again = await page.waitForFunction(old => window.viewer.session !== "" && window.viewer.session !== old &&
                                                  document.getElementById("screen").dataset.state === "live" &&
                                                  window.viewer.frames > 0 && window.viewer.frames,
                                           before.session, { timeout: 20000, polling: 50 });
  const frames = await again.jsonValue();
  assert.ok(frames < before.frames, `the count went on: ${before.frames} → ${frames}`);
  assert.equal((await stats(port)).viewers, 1, "the old session left");
});

test("a host that freezes: the page says stalled, and live again when it goes on", async () => {
  demo.child.kill("SIGSTOP");
  try {
    // Its socket still takes connections, so the page cannot call it gone.
    const stalled = await waitForState(page, "stalled", 10000);
    assert.match(stalled.error, /^no new picture for \d+ s$/);
  } finally {
    demo.child.kill("SIGCONT");
  }
  await waitForState(page, "live", 20000);
});

test("the demo host stopped: the page says ended, then comes back by itself with a fresh count", async () => {
  // Enough pictures counted that a count carried on would show.
  await page.waitForFunction(() => window.viewer.frames >= 30, null, { timeout: 20000 });
  const before = await pageState(page);
  demo.child.kill("SIGINT");
  const ended = await waitForState(page, "ended", 3000);
  assert.match(ended.words, /^ended, retrying (in \d+ s|now)$/);
  assert.deepEqual(await demo.exited, { code: 0, signal: null }, demo.output());
  assert.ok(await portIsClosed(port));

  // The second host has one place only, for the next test.
  demo = await startDemo({ CORVANE_MAX_VIEWERS: "1" });
  const back = await waitForState(page, "live", 20000, true);
  assert.notEqual(back.session, before.session);
  assert.ok(back.frames < before.frames, `the count went on: ${before.frames} → ${back.frames}`);
  assert.equal((await stats(port)).viewers_total, 1);
});

test("a full server: the page says full, retrying in 5 s, and plays once a place is free", async () => {
  const second = await openViewer(browser, `http://127.0.0.1:${port}/`);
  const full = await waitForState(second, "full", 15000);
  assert.ok(full.history.includes("full, retrying in 5 s"), JSON.stringify(full));
  assert.match(full.error, /already has its 1 viewer;/);
  // The first page leaves (its DELETE frees the place).
  await page.close();
  await waitForState(second, "live", 20000, true);
  await second.close();
});
