// Transport-wide congestion control per viewer: each viewer names the
// header extension's ID in its offer, and its packets carry that viewer's
// own transport-wide sequence numbers under that ID (one run of numbers
// per transport, whatever the others get), while a viewer that offers none
// gets packets without any extension. Chromium's feedback on those numbers
// is what its estimate in /stats comes from.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");

const { launchBrowser, watchViewer } = require("../../tools/browser/browser_session");
const { startServingDemo, stats } = require("../../tools/browser/demo_process");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");
const { startViewer, waitFor } = require("../../tools/browser/viewer_process");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;

// Side by side from the one encoder: two IDs (one of them with VP8 under
// another payload type, so the branch rewrites both), and a viewer
// without the extension.
const VIEWERS = [
  { what: "ID 3", args: ["--twcc-id", "3"], id: 3 },
  { what: "ID 5, VP8 as 97", args: ["--twcc-id", "5", "--pt", "97"], id: 5 },
  { what: "no extension", args: [], id: 0 },
];
const WINDOWS = 3;
const WINDOW_MS = 1500;

let demo;

test.before(async () => {
  assert.ok(DEMO && fs.existsSync(DEMO), "CVCHAT_DEMO must name the demo host binary");
  demo = await startServingDemo(DEMO, LIB_DIR);
});

test.after(() => {
  if (demo && demo.child.exitCode === null) demo.child.kill("SIGKILL");
});

test("each viewer's packets carry its own transport-wide numbers under the ID it offered", async () => {
  const port = demo.port;
  const viewers = [];
  try {
    for (const kind of VIEWERS) {
      const viewer = await startViewer("werift_viewer.js", ["--port", String(port), ...kind.args]);
      viewers.push({ kind, viewer });
      assert.equal(viewer.reply.status, 201, `${kind.what}: ${JSON.stringify(viewer.reply)}`);
      assert.equal(viewer.reply.answer_twcc_id, kind.id, `${kind.what}: the answer's extension ID`);
    }
    for (const { kind, viewer } of viewers) {
      await waitFor(`${kind.what}: frames`, 20000, () => (viewer.latest() || {}).frames > 0);
    }
    for (let w = 0; w < WINDOWS; ++w) {
      const before = viewers.map(v => v.viewer.latest());
      await new Promise(r => setTimeout(r, WINDOW_MS));
      viewers.forEach(({ kind, viewer }, i) => {
        const now = viewer.latest();
        assert.ok(now.frames > before[i].frames, `window ${w}: ${kind.what} gets no more frames`);
        assert.equal(now.twcc.other_ids, 0, `${kind.what}: an extension under an ID it did not offer`);
        assert.equal(now.twcc.breaks, 0, `${kind.what}: transport-wide numbers that skip or repeat`);
        if (kind.id === 0) {
          assert.equal(now.twcc.stamped, 0, `${kind.what}: packets with the extension`);
        } else {
          assert.equal(now.twcc.stamped, now.packets, `${kind.what}: packets without the extension`);
          assert.ok(now.twcc.stamped > before[i].twcc.stamped, `window ${w}: ${kind.what}: no more numbers`);
        }
      });
    }
  } finally {
    for (const { viewer } of viewers) {
      if (viewer.reply.status === 201) viewer.send("leave");
    }
    await Promise.all(viewers.map(v => v.viewer.exited));
  }
  await waitFor("the viewers leave", 10000, async () => (await stats(port)).viewers === 0);
});

test("Chromium's transport-wide feedback is what its estimate comes from", async () => {
  const port = demo.port;
  const browser = await launchBrowser();
  try {
    await watchViewer(browser, `http://127.0.0.1:${port}/`, WIDTH, HEIGHT, 30000);
    const viewer = await waitFor("Chromium's feedback read", 20000, async () => {
      const v = (await stats(port)).viewer_list[0];
      return v && v.feedback === "twcc" ? v : null;
    }).catch(async e => assert.fail(`${e.message}: ${JSON.stringify((await stats(port)).viewer_list)}`));
    assert.ok(viewer.estimate_kbps > 0, JSON.stringify(viewer));
  } finally {
    await browser.close();
  }
  await waitFor("Chromium's viewer leaves", 15000, async () => (await stats(port)).viewers === 0);
});
