// Several viewers at once: four Chromium pages watch the demo through one
// encoder; one vanishes without a word and is noticed while the others
// keep their rate; when all have gone, encoding stops.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");

const { launchBrowser, openViewer, waitForVideo, inboundStats } = require("../../tools/browser/browser_session");
const { startServingDemo, stats } = require("../../tools/browser/demo_process");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
const VIEWERS = 4;
const MIN_FPS = 25;

// Polls check() every 250 ms until it returns a value, or throws after timeoutMs.
async function waitFor(what, timeoutMs, check) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await new Promise(r => setTimeout(r, 250));
  }
}

// Frames decoded per second by each page while during() runs (at least minMs).
async function ratesDuring(pages, minMs, during) {
  const before = await Promise.all(pages.map(inboundStats));
  const start = Date.now();
  const result = await during();
  const left = minMs - (Date.now() - start);
  if (left > 0) await new Promise(r => setTimeout(r, left));
  const after = await Promise.all(pages.map(inboundStats));
  const seconds = (Date.now() - start) / 1000;
  return { result, fps: after.map((a, i) => (a.framesDecoded - before[i].framesDecoded) / seconds) };
}

let demo;
let browser;

test.before(async () => {
  assert.ok(DEMO && fs.existsSync(DEMO), "CVCHAT_DEMO must name the demo host binary");
  demo = await startServingDemo(DEMO, LIB_DIR);
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (demo && demo.child.exitCode === null) demo.child.kill("SIGKILL");
});

test("four viewers at once, one vanishing, then none", async () => {
  const port = demo.port;
  const url = `http://127.0.0.1:${port}/`;
  const pages = [];
  for (let i = 0; i < VIEWERS; ++i) pages.push(await openViewer(browser, url));
  await Promise.all(pages.map(p => waitForVideo(p, WIDTH, HEIGHT, 60000)));

  const all = await ratesDuring(pages, 3000, () => stats(port));
  const joined = await stats(port);
  assert.equal(joined.viewers, VIEWERS, JSON.stringify(joined));
  assert.equal(joined.viewers_connected, VIEWERS);
  assert.equal(joined.viewer_list.length, VIEWERS);
  assert.ok(joined.viewer_list.every(v => v.state === "connected" && v.frames_sent > 0), JSON.stringify(joined));
  all.fps.forEach((fps, i) => assert.ok(fps >= MIN_FPS, `viewer ${i}: ${fps.toFixed(1)} fps with ${VIEWERS} watching`));
  console.log(`${VIEWERS} viewers: ${all.fps.map(f => f.toFixed(1)).join(", ")} fps`);

  // The first page goes without its DELETE (as a killed tab would).
  const [gone, ...staying] = pages;
  await gone.route("**/whep/**", route => route.abort());
  const closedAt = Date.now();
  const left = await ratesDuring(staying, 3000, async () => {
    await gone.close();
    return waitFor("the vanished viewer leaves /stats", 15000, async () => {
      const s = await stats(port);
      return s.viewers === VIEWERS - 1 ? s : null;
    });
  });
  console.log(`a viewer gone without DELETE left /stats after ${((Date.now() - closedAt) / 1000).toFixed(1)} s;` +
              ` the others meanwhile: ${left.fps.map(f => f.toFixed(1)).join(", ")} fps`);
  left.fps.forEach((fps, i) => assert.ok(fps >= MIN_FPS, `viewer ${i + 1} dropped to ${fps.toFixed(1)} fps`));
  assert.equal(left.result.viewers_total, VIEWERS);

  // The others close their pages, and say so: gone at once.
  for (const page of staying) await page.close();
  await waitFor("the viewers who said goodbye leave /stats", 5000, async () => (await stats(port)).viewers === 0);
  // Frames in flight drain; then nothing more is encoded.
  const still = await waitFor("encoding stops", 5000, async () => {
    const a = await stats(port);
    await new Promise(r => setTimeout(r, 1000));
    const b = await stats(port);
    return a.frames_encoded === b.frames_encoded ? b : null;
  });
  await new Promise(r => setTimeout(r, 1000));
  assert.equal((await stats(port)).frames_encoded, still.frames_encoded, "frames are encoded for nobody");
  assert.ok((await stats(port)).frames_received > still.frames_received, "the host kept handing frames over");
});
