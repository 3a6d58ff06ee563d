// The stream under a rate cap, in the namespace run_congestion_test.sh made:
// nftables on the input hook drops what exceeds the cap of the big (media)
// UDP packets, as a narrow link would. The grain scene needs more than any
// cap here. The viewer keeps getting pictures; its estimate and the
// encoder's target come down under the cap and go back up once it is
// lifted; with CORVANE_CONGESTION=off the target never moves.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const { launchBrowser, openViewer, waitForVideo, inboundStats } = require("../../tools/browser/browser_session");
const { startServingDemo, stats } = require("../../tools/browser/demo_process");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");
const { capAt, liftCap } = require("../../tools/browser/rate_cap");
const { waitFor, risesPerWindow } = require("../../tools/browser/wait_for");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
const MAX_KBPS = 4000;

// Pictures keep coming: once the stream has settled, the decoded count
// rises in each of `windows` windows of a second.
async function picturesKeepComing(page, windows) {
  const decoded = async p => (await inboundStats(p)).framesDecoded;
  // Settled: the encoder's output follows a new target within a second or
  // two, and what the cap dropped meanwhile waits for a keyframe; once two
  // windows in a row have had pictures, every later window must too.
  await waitFor("pictures again in two windows in a row", 30000, async () => {
    const [rises] = await risesPerWindow([page], decoded, 2, 1000);
    return rises.every(r => r > 0);
  }, 0);
  const [rises] = await risesPerWindow([page], decoded, windows, 1000);
  assert.ok(rises.every(r => r > 0), `pictures per window: ${rises.join(", ")}`);
}

async function watch(env) {
  const saved = { ...process.env };
  Object.assign(process.env, env);
  const demo = await startServingDemo(DEMO, LIB_DIR, { args: ["--scene", "grain"] });
  process.env = saved;
  const browser = await launchBrowser();
  const page = await openViewer(browser, `http://127.0.0.1:${demo.port}/`);
  await waitForVideo(page, WIDTH, HEIGHT, 60000);
  return { demo, browser, page, port: demo.port,
           close: async () => { await browser.close(); demo.child.kill("SIGTERM"); await demo.exited; } };
}

test.afterEach(liftCap);

test("a capped viewer keeps its pictures, its estimate and the target come down, and go up again", async () => {
  const w = await watch({});
  try {
    const free = await stats(w.port);
    assert.equal(free.encoder_target_kbps, MAX_KBPS, JSON.stringify(free));
    assert.equal(free.viewer_list[0].layer, "full");

    capAt(1000);
    const capped = await waitFor("the target under the cap", 30000, async () => {
      const s = await stats(w.port);
      return s.encoder_target_kbps < 1000 && s.viewer_list[0].estimate_kbps < 1000 ? s : null;
    });
    console.log(`capped at 1000 kbit/s: target ${capped.encoder_target_kbps}, estimate ${capped.viewer_list[0].estimate_kbps}` +
                ` (${capped.viewer_list[0].feedback})`);
    assert.equal(capped.viewer_list[0].feedback, "twcc", "Chromium's estimate comes from transport-wide feedback");
    await picturesKeepComing(w.page, 5);

    liftCap();
    // Above what the cap let through: the estimate climbs a few per cent
    // a second, from wherever the cap left it.
    const lifted = await waitFor("the target back above the cap", 90000, async () => {
      const s = await stats(w.port);
      return s.encoder_target_kbps > 1200 && s.viewer_list[0].estimate_kbps > 1200 ? s : null;
    });
    console.log(`cap lifted: target ${lifted.encoder_target_kbps}`);
    await picturesKeepComing(w.page, 2);
  } finally {
    await w.close();
  }
});

test("CORVANE_CONGESTION=off keeps the constant rate under a cap", async () => {
  const w = await watch({ CORVANE_CONGESTION: "off" });
  try {
    capAt(1000);
    // As long as the capped viewer above took to come down, and then some.
    for (let i = 0; i < 15; ++i) {
      const s = await stats(w.port);
      assert.equal(s.congestion, "off");
      assert.equal(s.encoder_target_kbps, MAX_KBPS, JSON.stringify(s));
      await new Promise(r => setTimeout(r, 1000));
    }
  } finally {
    await w.close();
  }
});
