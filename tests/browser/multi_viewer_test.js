// Several viewers at once: four Chromium pages watch the demo through one
// encoder, each joining with a keyframe of its own; one vanishes without a
// word and is noticed while the others keep getting frames; when all have
// gone, encoding stops.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");

const { launchBrowser, openViewer, waitForVideo, waitForPlayed, inboundStats } = require("../../tools/browser/browser_session");
const { startServingDemo, stats } = require("../../tools/browser/demo_process");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
const { waitFor, risesPerWindow } = require("../../tools/browser/wait_for");

const VIEWERS = 4;

// Asserts that each page's decoded frames rise in every one-second window
// while during() runs (and at least three windows); returns its result.
async function framesKeepComing(pages, what, during = async () => undefined) {
  const running = during();
  running.catch(() => {});  // awaited below, after the windows
  const rises = await risesPerWindow(pages, async p => (await inboundStats(p)).framesDecoded, 3, 1000);
  const result = await running;
  console.log(`${what}: frames decoded per second, each viewer: ${JSON.stringify(rises)}`);
  // A stall of every viewer at once is the sender's or the machine's, one
  // of one viewer its own: the host's last lines tell which.
  if (rises.some(r => r.some(n => n === 0))) {
    console.log(`${what}: the demo host's last lines:\n${demo.output().split("\n").slice(-60).join("\n")}`);
  }
  rises.forEach((r, i) => assert.ok(r.every(n => n > 0), `${what}: viewer ${i} stalled: ${JSON.stringify(rises)}`));
  return result;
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
  for (let i = 0; i < VIEWERS; ++i) {
    const forced = (await stats(port)).keyframes_forced;
    pages.push(await openViewer(browser, url));
    await waitForVideo(pages[i], WIDTH, HEIGHT, 60000);
    // Its packets before DTLS was up were lost: its picture starts at a
    // keyframe asked for when it connected.
    await waitFor(`viewer ${i}'s keyframe`, 10000, async () => (await stats(port)).keyframes_forced > forced);
  }

  await Promise.all(pages.map(p => waitForPlayed(p, 1, 30000)));
  await framesKeepComing(pages, `${VIEWERS} viewers`);
  const joined = await stats(port);
  assert.equal(joined.viewers, VIEWERS, JSON.stringify(joined));
  assert.equal(joined.viewers_connected, VIEWERS);
  assert.equal(joined.viewer_list.length, VIEWERS);
  assert.ok(joined.viewer_list.every(v => v.state === "connected" && v.frames_sent > 0), JSON.stringify(joined));

  // The first page goes without its DELETE (as a killed tab would).
  const [gone, ...staying] = pages;
  await gone.route("**/whep/**", route => route.abort());
  const closedAt = Date.now();
  const left = await framesKeepComing(staying, "while a viewer vanishes", async () => {
    await gone.close();
    return waitFor("the vanished viewer leaves /stats", 15000, async () => {
      const s = await stats(port);
      return s.viewers === VIEWERS - 1 ? s : null;
    }, 250);
  });
  console.log(`a viewer gone without DELETE left /stats after ${((Date.now() - closedAt) / 1000).toFixed(1)} s`);
  assert.equal(left.viewers_total, VIEWERS);

  // The others close their pages, and say so (a DELETE, or an RTCP BYE
  // from the closed peer connection): each leaves for that reason, never
  // through the silence that a vanished viewer is noticed by. The deadline
  // is the silence limit's order, so that a loaded machine's slow page
  // closes still pass while the reason tells the two apart.
  // A viewer leaves once: a closed page that went silent instead never
  // adds its goodbye, and the wait below runs out.
  const count = pattern => (demo.output().match(pattern) || []).length;
  const GOODBYE = /left: the viewer (left \(DELETE\)|said goodbye)/g;
  const saidBefore = count(GOODBYE);
  for (const page of staying) await page.close();
  await waitFor("the viewers who said goodbye leave /stats", 20000, async () => (await stats(port)).viewers === 0);
  // The log lines come through the demo's stderr, behind /stats' answer.
  await waitFor("each closed page's goodbye in the log", 10000, () => count(GOODBYE) - saidBefore >= staying.length);
  // Nothing is taken for nobody: the intake stops taking frames once the
  // last viewer has gone (a second's worth handed over meanwhile), and takes
  // none of the next two seconds' worth; the encoder then drains what it
  // has, however long that takes on a busy machine.
  const standsStill = (what, key) => {
    let mark = null;
    return waitFor(what, 15000, async () => {
      const now = await stats(port);
      if (mark === null || now[key] !== mark[key]) {
        mark = now;
        return null;
      }
      return now.frames_received >= mark.frames_received + 30 ? now : null;
    });
  };
  const still = await standsStill("the intake stops taking frames", "frames_accepted");
  const later = await waitFor("the host hands more frames over", 15000, async () => {
    const now = await stats(port);
    return now.frames_received >= still.frames_received + 60 ? now : null;
  });
  assert.equal(later.frames_accepted, still.frames_accepted, "frames are taken for nobody");
  await standsStill("the encoder drains", "frames_encoded");
});
