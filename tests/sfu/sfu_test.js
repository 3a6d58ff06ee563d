// The reference client publishing into Janus, inside the test's own
// network namespace (run_sfu_test.sh): ten Chromium subscribers on Janus
// A, one on Janus B fed through a remote publisher, and Janus A killed and
// started again while a direct WHEP viewer keeps watching.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { describe, before, after, test } = require("node:test");

const root = path.join(__dirname, "..", "..");
const { SfuStack, waitForOutput } = require(path.join(root, "sfu", "sfu_stack.js"));
const session = require(path.join(root, "tools", "browser", "browser_session.js"));
const { stats } = require(path.join(root, "tools", "browser", "demo_process.js"));

const WIDTH = 1280;
const HEIGHT = 960;
const SUBSCRIBERS = 10;
const MIN_FPS = 25;
const RECOVERY_LIMIT_MS = 15000;

// Decoded frames per second of each page over the same window.
async function frameRates(pages, windowMs) {
  const first = await Promise.all(pages.map(p => session.inboundStats(p)));
  const started = Date.now();
  await new Promise(r => setTimeout(r, windowMs));
  const last = await Promise.all(pages.map(p => session.inboundStats(p)));
  const seconds = (Date.now() - started) / 1000;
  return last.map((s, i) => ({ fps: (s.framesDecoded - first[i].framesDecoded) / seconds,
                               width: s.frameWidth, height: s.frameHeight }));
}

function count(text, pattern) {
  return (text.match(pattern) || []).length;
}

describe("publishing into Janus", { concurrency: false }, () => {
  let stack;
  let browser;

  before(async () => {
    stack = new SfuStack({ workDir: process.env.CVCHAT_SFU_WORK, instances: 2,
                           demoPath: process.env.CVCHAT_DEMO, libDir: process.env.CVCHAT_LIB_DIR });
    await stack.start();
    browser = await session.launchBrowser({ reachable: stack.reachable });
  });

  after(async () => {
    if (browser) await browser.close();
    // A demo host that ended on its own is a failure: say how, with its last words.
    const host = stack && stack.publisher && stack.publisher.child;
    if (host && (host.exitCode !== null || host.signalCode !== null)) {
      console.error(`the demo host ended by itself (exit ${host.exitCode}, signal ${host.signalCode}):\n` +
                    stack.publisher.output().replace(/[^\n]*\r/g, "").slice(-6000));
    }
    if (stack) await stack.stop();
  });

  test(`${SUBSCRIBERS} subscribers on Janus A each decode ${WIDTH}x${HEIGHT} at ${MIN_FPS} fps or more`, async t => {
    const pages = [];
    for (let i = 0; i < SUBSCRIBERS; i++) pages.push(await session.openViewer(browser, stack.subscriberUrl(0)));
    try {
      await Promise.all(pages.map(p => session.waitForVideo(p, WIDTH, HEIGHT, 30000)));
      const rates = await frameRates(pages, 5000);
      t.diagnostic(`Janus A subscribers: ${rates.map(r => r.fps.toFixed(1)).join(" ")} fps`);
      rates.forEach((r, i) => {
        assert.equal(`${r.width}x${r.height}`, `${WIDTH}x${HEIGHT}`, `subscriber ${i} frame size`);
        assert.ok(r.fps >= MIN_FPS, `subscriber ${i}: ${r.fps.toFixed(1)} fps`);
      });
      const figures = await stats(stack.signallingPort);
      assert.equal(figures.janus, "publishing", "the client's /stats");
      assert.equal(figures.janus_attempts, 1, "published at the first try");
    } finally {
      for (const p of pages) await p.close();
    }
  });

  test("Janus B, fed from A through a remote publisher, serves a subscriber", async t => {
    const page = await session.openViewer(browser, stack.subscriberUrl(1));
    try {
      await session.waitForVideo(page, WIDTH, HEIGHT, 30000);
      const [rate] = await frameRates([page], 3000);
      t.diagnostic(`Janus B subscriber: ${rate.fps.toFixed(1)} fps`);
      assert.ok(rate.fps > 0, `frames decoded on B: ${rate.fps}`);
    } finally {
      await page.close();
    }
  });

  test(`Janus A restarts: the client publishes again by itself and a new subscriber gets frames within ` +
       `${RECOVERY_LIMIT_MS / 1000} s; the direct viewer never stalls`, async t => {
    const direct = await session.openViewer(browser, stack.viewerUrl);
    await session.waitForVideo(direct, WIDTH, HEIGHT, 30000);
    // The direct viewer's decoded frames, sampled twice a second from here on.
    const samples = [];
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        samples.push((await session.inboundStats(direct)).framesDecoded);
        await new Promise(r => setTimeout(r, 500));
      }
    })();
    try {
      const published = count(stack.publisher.output(), /janus: publishing into room \d+ at .* \(publisher/g);
      const wentAway = count(stack.publisher.output(), /janus: Janus at .* went away/g);
      const killed = Date.now();
      await stack.a.stop({ hard: true });
      // Down long enough for the client to notice and to fail once more
      // trying again (about 1 s, by its backoff).
      await waitForOutput(() => String(count(stack.publisher.output(), /janus: Janus at .* went away/g) >= wentAway + 2),
                          /true/, 15000, "the client noticing that Janus A went away, and trying again");
      await stack.a.start();
      const back = Date.now();
      await waitForOutput(() => String(count(stack.publisher.output(),
                                             /janus: publishing into room \d+ at .* \(publisher/g) > published),
                          /true/, RECOVERY_LIMIT_MS, "the client publishing into Janus A again");
      const page = await session.openViewer(browser, stack.subscriberUrl(0));
      try {
        await session.waitForVideo(page, WIDTH, HEIGHT, Math.max(1000, RECOVERY_LIMIT_MS - (Date.now() - back)));
        const recovery = Date.now() - back;
        t.diagnostic(`Janus A down for ${((back - killed) / 1000).toFixed(1)} s; a new subscriber's first frame ` +
                     `${(recovery / 1000).toFixed(1)} s after it was back`);
        assert.ok(recovery <= RECOVERY_LIMIT_MS, `recovery took ${recovery} ms`);
        const figures = await stats(stack.signallingPort);
        assert.equal(figures.janus, "publishing", "the client's /stats after the restart");
        assert.ok(figures.janus_attempts >= 3, `tries so far: ${figures.janus_attempts}`);
      } finally {
        await page.close();
      }
    } finally {
      sampling = false;
      await sampler;
      await direct.close();
    }
    // Frames in each one-second window (samples two apart).
    const perSecond = samples.slice(2).map((n, i) => n - samples[i]);
    t.diagnostic(`direct viewer, frames in each second meanwhile: ${perSecond.join(" ")}`);
    assert.ok(perSecond.length >= 2, `the direct viewer was sampled (${samples.length} samples)`);
    perSecond.forEach((n, i) => assert.ok(n > 0, `window ${i + 1}: the direct viewer decoded ${n} frames`));
  });
});
