// A Chromium viewer behind a lossy path (nftables dropping 5 % of the UDP
// that arrives in the test's namespace, both ways): the packets it misses
// come again when it asks (its NACKs answered with retransmissions), and
// its picture keeps moving on rather than freezing until a keyframe.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, test } = require("node:test");

const root = path.join(__dirname, "..", "..");
const { startServingDemo } = require(path.join(root, "tools", "browser", "demo_process.js"));
const { sceneReader, installCounterSampler, pageLayout } = require(path.join(root, "tools", "browser",
                                                                              "scene_layout.js"));
const { Impairment } = require(path.join(root, "tools", "netimpair", "impair.js"));
const viewers = require(path.join(root, "tools", "netimpair", "viewers.js"));
const { waitFor, risesPerWindow } = require(path.join(root, "tools", "browser", "wait_for.js"));

const LOSS_PCT = 5;
const WINDOWS = 5;
const WINDOW_MS = 3000;

let demo, browser, impairment;

before(async () => {
  impairment = new Impairment();
  impairment.clear();
  demo = await startServingDemo(process.env.CVCHAT_DEMO, process.env.CVCHAT_LIB_DIR);
  browser = await viewers.launchBrowser();
});

after(async () => {
  if (impairment) impairment.clear();
  if (browser) await browser.close();
  if (demo && demo.child.exitCode === null) demo.child.kill("SIGKILL");
});

test(`${LOSS_PCT} % of UDP lost: retransmissions come and the picture keeps moving`, async () => {
  const scene = sceneReader(process.env.CVCHAT_SCENE_LAYOUT);
  const page = await viewers.openViewer(browser, `http://127.0.0.1:${demo.port}/`);
  await viewers.waitForPicture(page, scene.width, scene.height, 60000);
  await page.evaluate(installCounterSampler, pageLayout(scene));
  const clean = await viewers.inboundVideo(page);

  impairment.set({ lossPct: LOSS_PCT });
  await waitFor("a retransmission answers the viewer's NACKs", 30000, async () => {
    const s = await viewers.inboundVideo(page);
    return s.nackCount > clean.nackCount && s.retransmittedPacketsReceived > clean.retransmittedPacketsReceived
      ? s : null;
  });

  // The frame number the viewer shows rises in every window.
  const shown = async p =>
    scene.decode([await p.evaluate(() => window.sceneCounterMeans(document.getElementById("video")))])[0];
  const [rises] = await risesPerWindow([page], shown, WINDOWS, WINDOW_MS);
  const last = await viewers.inboundVideo(page);
  const summary = `frame number rises ${rises.join(", ")}; NACKs ${last.nackCount - clean.nackCount}, retransmitted ` +
                  `${last.retransmittedPacketsReceived - clean.retransmittedPacketsReceived}, lost ` +
                  `${last.packetsLost - clean.packetsLost}, freezes ${last.freezeCount - clean.freezeCount}`;
  console.log(summary);
  assert.ok(impairment.dropped() > 0, "nftables dropped nothing: the path was not lossy");
  rises.forEach((rise, i) => assert.ok(rise > 0, `the picture stood still over window ${i + 1}: ${summary}`));
});
