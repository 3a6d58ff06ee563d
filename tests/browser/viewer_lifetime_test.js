// How long a viewer stays: as long as it is there, and not longer. A
// libdatachannel viewer (it reports only in reply to the sender's
// reports) and a werift one that reports as sparsely as RTCP's 5 s
// minimum interval allows both stay a full minute; a killed viewer is
// removed within 10 s; one that says goodbye by RTCP BYE alone goes at
// once; a viewer that is deleted sees its connection end.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const { launchBrowser, openViewer, waitForVideo, viewerState } = require("../../tools/browser/browser_session");
const { serveDemoForFile, request, stats } = require("../../tools/browser/demo_process");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");
const { startViewer, waitFor } = require("../../tools/browser/viewer_process");

const STAY_MS = 60000;
const CHECK_EVERY_MS = 5000;
// A viewer that sends nothing is removed within 10 s; the rest is the
// slack of a loaded machine.
const REMOVAL_DEADLINE_MS = 12000;

const demo = serveDemoForFile(test);

const idOf = viewer => viewer.reply.location.split("/").pop();
const listed = async (viewer) => (await stats(demo.port)).viewer_list.some(v => v.id === idOf(viewer));
const framesOf = viewer => (viewer.latest() || {}).frames || 0;

async function playing(viewer, what) {
  assert.equal(viewer.reply.status, 201, `${what}: ${JSON.stringify(viewer.reply)}`);
  await waitFor(`${what} gets frames`, 20000, () => framesOf(viewer) > 0);
}

test("viewers that report rarely, or only in reply, stay a minute with their frames", async () => {
  const port = String(demo.port);
  const viewers = [
    { what: "libdatachannel", viewer: await startViewer("datachannel_viewer.js", ["--port", port]) },
    { what: "werift reporting every 5 s or so",
      viewer: await startViewer("werift_viewer.js", ["--port", port, "--report-delay", "4500"]) },
  ];
  try {
    for (const v of viewers) await playing(v.viewer, v.what);
    const end = Date.now() + STAY_MS;
    while (Date.now() < end) {
      const before = viewers.map(v => framesOf(v.viewer));
      await new Promise(r => setTimeout(r, CHECK_EVERY_MS));
      for (const [i, v] of viewers.entries()) {
        assert.ok(await listed(v.viewer), `${v.what} was dropped:\n${demo.output().slice(-2000)}`);
        assert.ok(framesOf(v.viewer) > before[i], `${v.what}: its frames stopped`);
        assert.equal(v.viewer.latest().state, "connected", v.what);
      }
    }
  } finally {
    for (const v of viewers) v.viewer.send("leave");
    await Promise.all(viewers.map(v => v.viewer.exited));
  }
  await waitFor("the viewers leave", 10000, async () => (await stats(demo.port)).viewers === 0);
});

test("a killed viewer is removed, one that says RTCP BYE at once, and none is left", async () => {
  const port = String(demo.port);
  const killed = await startViewer("werift_viewer.js", ["--port", port]);
  const leaving = await startViewer("werift_viewer.js", ["--port", port, "--pt", "97"]);
  // A failed check must not leave a viewer running: the runner would wait
  // for it until ctest's timeout.
  try {
    await playing(killed, "the viewer to be killed");
    await playing(leaving, "the viewer to say goodbye");
    assert.equal((await stats(demo.port)).viewers_connected, 2);

    killed.kill();
    const killedAt = Date.now();
    leaving.send("bye");
    // Goodbye is at once: it is gone while the killed one, silent for less
    // than the limit, is still listed.
    await waitFor("the viewer that said BYE leaves", REMOVAL_DEADLINE_MS, async () => !(await listed(leaving)));
    assert.ok(await listed(killed), "the viewer that said BYE was not removed before the silent one");
    assert.match(demo.output(), /said goodbye \(RTCP BYE\)/);
    await waitFor("the killed viewer is removed", REMOVAL_DEADLINE_MS - (Date.now() - killedAt),
                  async () => !(await listed(killed)));
    assert.match(demo.output(), /went silent/);
    const after = await stats(demo.port);
    assert.equal(after.viewers, 0, JSON.stringify(after));
    assert.equal(after.viewers_connected, 0, JSON.stringify(after));
  } finally {
    killed.kill();
    leaving.kill();
  }
});

test("a deleted viewer sees its connection end (libdatachannel, Chromium)", async () => {
  const port = demo.port;
  const viewer = await startViewer("datachannel_viewer.js", ["--port", String(port)]);
  const browser = await launchBrowser();
  try {
    await playing(viewer, "libdatachannel");
    const page = await openViewer(browser, `http://127.0.0.1:${port}/`);
    await waitForVideo(page, WIDTH, HEIGHT, 60000);
    const session = (await viewerState(page)).session;

    assert.equal((await request(port, "DELETE", viewer.reply.location)).status, 200);
    assert.equal((await request(port, "DELETE", `/whep/${session}`)).status, 200);
    // Told by the sender (DTLS close_notify), not by their own timeouts.
    await waitFor("libdatachannel's connection ends", 5000, () => viewer.latest().state !== "connected");
    // The page's player ends the session when its DTLS transport closes,
    // and says so.
    await page.waitForFunction(() => window.viewer.history.some(w => w.startsWith("ended")) &&
                                     window.viewer.error === "the server closed the session",
                               null, { timeout: 5000, polling: 50 });
  } finally {
    viewer.kill();
    await browser.close();
  }
  assert.equal((await stats(port)).viewers_connected, 0);
});
