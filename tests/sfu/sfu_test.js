// The reference client publishing into Janus, inside the test's own
// network namespace (run_sfu_test.sh): ten Chromium subscribers on Janus
// A, one on Janus B fed through a remote publisher, and Janus A killed and
// started again while a direct WHEP viewer keeps watching.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { describe, before, after, test } = require("node:test");

const root = path.join(__dirname, "..", "..");
const { SfuStack, waitForOutput } = require(path.join(root, "janus", "sfu_stack.js"));
const session = require(path.join(root, "tools", "browser", "browser_session.js"));
const { stats } = require(path.join(root, "tools", "browser", "demo_process.js"));

const { risesPerWindow } = require(path.join(root, "tools", "browser", "wait_for.js"));

const WIDTH = 1280;
const HEIGHT = 960;
const SUBSCRIBERS = 10;

// Asserts that each page, once it has played a second, decodes frames in
// every one of `windows` windows and at the stream's size; how many is the
// benchmark's business.
async function framesKeepComing(t, pages, what, windows, windowMs) {
  await Promise.all(pages.map(p => session.waitForPlayed(p, 1, 30000)));
  const rises = await risesPerWindow(pages, async p => (await session.inboundStats(p)).framesDecoded, windows, windowMs);
  t.diagnostic(`${what}, frames decoded per ${windowMs} ms: ${JSON.stringify(rises)}`);
  rises.forEach((r, i) => assert.ok(r.every(n => n > 0), `${what} ${i} stalled: ${JSON.stringify(rises)}`));
  const sizes = await Promise.all(pages.map(p => session.inboundStats(p)));
  sizes.forEach((s, i) => assert.equal(`${s.frameWidth}x${s.frameHeight}`, `${WIDTH}x${HEIGHT}`, `${what} ${i} frame size`));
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

  test(`${SUBSCRIBERS} subscribers on Janus A each decode ${WIDTH}x${HEIGHT} frames`, async t => {
    const pages = [];
    for (let i = 0; i < SUBSCRIBERS; i++) pages.push(await session.openViewer(browser, stack.subscriberUrl(0)));
    try {
      await Promise.all(pages.map(p => session.waitForVideo(p, WIDTH, HEIGHT, 30000)));
      await framesKeepComing(t, pages, "Janus A subscriber", 3, 2000);
      const figures = await stats(stack.signallingPort);
      assert.equal(figures.janus, "publishing", "the client's /stats");
      assert.equal(figures.janus_attempts, 1, "published at the first try; the publisher said:\n" +
                   stack.publisher.output().split("\n").filter(l => /janus:/.test(l)).join("\n"));
    } finally {
      for (const p of pages) await p.close();
    }
  });

  test("Janus B, fed from A through a remote publisher, serves a subscriber", async t => {
    const page = await session.openViewer(browser, stack.subscriberUrl(1));
    try {
      await session.waitForVideo(page, WIDTH, HEIGHT, 30000);
      await framesKeepComing(t, [page], "Janus B subscriber", 3, 1000);
    } finally {
      await page.close();
    }
  });

  test("Janus A restarts: the client publishes again by itself, a new subscriber gets frames, the direct " +
       "viewer never stalls, and the next fault starts the backoff over", async t => {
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
                          /true/, 30000, "the client publishing into Janus A again");
      const page = await session.openViewer(browser, stack.subscriberUrl(0));
      try {
        await session.waitForVideo(page, WIDTH, HEIGHT, 30000);
        t.diagnostic(`Janus A down for ${((back - killed) / 1000).toFixed(1)} s; a new subscriber's first frame ` +
                     `${((Date.now() - back) / 1000).toFixed(1)} s after it was back`);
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

    // Publishing again started the backoff over: the first try after the
    // next fault comes a second later, not after the waits that grew
    // while Janus A was down.
    const retries = () => [...stack.publisher.output().matchAll(/publishing again in (\d+) s/g)];
    const before = retries().length;
    await stack.a.stop({ hard: true });
    await waitForOutput(() => String(retries().length > before), /true/, 15000,
                        "the client noticing that Janus A went away again");
    const next = retries()[before];
    assert.equal(next[1], "1", `after publishing again: "${next[0]}"`);
  });
});
