// The stream under a rate cap, in the namespace run_congestion_test.sh made:
// nftables on the input hook drops what exceeds the cap of the big (media)
// UDP packets, as a narrow link would. The grain scene needs more than any
// cap here. The viewer keeps getting pictures; its estimate and the
// encoder's target come down under the cap and go back up once it is
// lifted; meanwhile the line is tested with probes (resends the viewer
// never asked for), not with the media; with CORVANE_CONGESTION=off the
// target never moves and nothing is encoded twice. Of two viewers, the one capped hard moves to the
// half-size layer and back once the cap is lifted, its pictures never
// stopping for the switch up, while the other stays on the full one.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const { launchBrowser, openViewer, waitForVideo, inboundStats } = require("../../tools/browser/browser_session");
const { startServingDemo, stats } = require("../../tools/browser/demo_process");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");
const { capAt, liftCap } = require("../../tools/netimpair/impair");
const { receivingPort } = require("../../tools/netimpair/viewers");
const { waitFor, risesPerWindow } = require("../../tools/browser/wait_for");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
const MAX_KBPS = 4000;

const decoded = async p => (await inboundStats(p)).framesDecoded;

// Settled: the encoder's output follows a new target within a second or
// two, and what the cap dropped meanwhile waits for a keyframe; once two
// windows in a row have had pictures, every later window must too.
async function settled(pages) {
  await waitFor("pictures again in two windows in a row", 30000, async () => {
    const rises = await risesPerWindow(pages, decoded, 2, 1000);
    return rises.every(r => r.every(n => n > 0));
  }, 0);
}

// Pictures keep coming: once the stream has settled, the decoded count
// rises in each of `windows` windows of a second, on every page.
async function picturesKeepComing(pages, windows) {
  pages = [pages].flat();
  await settled(pages);
  const rises = await risesPerWindow(pages, decoded, windows, 1000);
  rises.forEach(r => assert.ok(r.every(n => n > 0), `pictures per window: ${r.join(", ")}`));
}

// The viewer's entry in /stats, by the resource its page was given.
async function viewerId(page) {
  return (await page.evaluate(() => window.viewer.resource)).split("/").pop();
}

function entry(s, id) {
  const v = s.viewer_list.find(e => e.id === id);
  assert.ok(v, `viewer ${id} in ${JSON.stringify(s)}`);
  return v;
}

// The local UDP port of the page's connection, where its media arrives.
async function pictureSize(page) {
  const { frameWidth, frameHeight } = await inboundStats(page);
  return `${frameWidth}x${frameHeight}`;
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

    // The line the cap's flood found is tested with probes, never with
    // the media: resends of packets the viewer already has, which it never
    // asked for. Its pictures keep coming while they run.
    let before = await inboundStats(w.page);
    const probe = await waitFor("resends the viewer did not ask for", 30000, async () => {
      const now = await inboundStats(w.page);
      const resent = now.retransmittedPacketsReceived - before.retransmittedPacketsReceived;
      const asked = now.nackCount - before.nackCount;
      before = now;
      return resent >= 20 && resent > 4 * asked ? { resent, asked } : null;
    }, 1000);
    console.log(`probing: ${probe.resent} resends in a second, ${probe.asked} NACKs`);
    await picturesKeepComing(w.page, 3);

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

// The free viewer is on the full layer when the capped one has moved, and
// keeps its pictures; what its estimate does later on a loaded machine
// (it once fell below the line by itself, with REMB) is not asserted.
test("of two viewers the one capped hard moves to the half-size layer and back, the free one stays on the full layer", async () => {
  const w = await watch({});
  const free = await openViewer(w.browser, `http://127.0.0.1:${w.port}/`);
  try {
    await waitForVideo(free, WIDTH, HEIGHT, 60000);
    const [cappedId, freeId] = [await viewerId(w.page), await viewerId(free)];
    // The transport's selected pair, once the browser reports one (its
    // stats can lag the first pictures on a loaded machine).
    const port = await waitFor("the capped viewer's media port", 10000, () => receivingPort(w.page));
    const first = await stats(w.port);
    assert.equal(first.low_target_kbps, 0, "no second encode while nobody is constrained");

    // Hard, but within what the half-size grain picture needs at its
    // coarsest (about 450 kbit/s).
    capAt(600, [port]);
    const down = await waitFor("the capped viewer on the low layer", 60000, async () => {
      const s = await stats(w.port);
      return entry(s, cappedId).layer === "low" ? s : null;
    }, 250);
    assert.ok(down.low_target_kbps > 0, JSON.stringify(down));
    assert.equal(entry(down, freeId).layer, "full", JSON.stringify(down));
    console.log(`capped at 600 kbit/s: low target ${down.low_target_kbps}, full target ${down.encoder_target_kbps}`);
    const half = `${WIDTH / 2}x${HEIGHT / 2}`;
    await waitFor(`the capped viewer's picture at ${half}`, 30000, async () => await pictureSize(w.page) === half);
    await picturesKeepComing([w.page, free], 5);
    const still = await stats(w.port);
    assert.equal(entry(still, cappedId).layer, "low", JSON.stringify(still));

    liftCap();
    // Back up, with pictures in every window on the way: the switch itself
    // never stops them.
    await settled([w.page, free]);
    const rises = [[], []];
    const up = await waitFor("the capped viewer back on the full layer at full size", 90000, async () => {
      const r = await risesPerWindow([w.page, free], decoded, 1, 1000);
      r.forEach((n, i) => rises[i].push(...n));
      const s = await stats(w.port);
      return entry(s, cappedId).layer === "full" && await pictureSize(w.page) === `${WIDTH}x${HEIGHT}` ? s : null;
    }, 0);
    console.log(`cap lifted: back on the full layer after ${rises[0].length} s`);
    const after = await risesPerWindow([w.page, free], decoded, 2, 1000);
    after.forEach((n, i) => rises[i].push(...n));
    rises.forEach(r => assert.ok(r.every(n => n > 0), `pictures per window through the switch: ${r.join(", ")}`));
    await waitFor("the low layer stopped", 10000, async () => (await stats(w.port)).low_target_kbps === 0);
    assert.ok(up);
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
      assert.equal(s.low_target_kbps, 0, JSON.stringify(s));
      await new Promise(r => setTimeout(r, 1000));
    }
  } finally {
    await w.close();
  }
});
