// A viewer back from a loss longer than the retransmission history asks,
// by NACK, for packets that cannot be sent again: the sender answers with
// a keyframe at once rather than leaving it frozen until it sends a PLI of
// its own (werift never does). A NACK for a packet still in the history
// is answered by retransmission alone, with no keyframe.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const { serveDemoForFile, stats } = require("../../tools/browser/demo_process");
const { startViewer, waitFor } = require("../../tools/browser/viewer_process");

// Longer than the history (1 s) with slack for a loaded machine.
const PAST_HISTORY_S = 2.5;

const demo = serveDemoForFile(test);

test("a NACK for a packet gone from the history brings a keyframe; one still in it, a retransmission", async () => {
  const viewer = await startViewer("werift_viewer.js", ["--port", String(demo.port), "--rtx"]);
  try {
    assert.equal(viewer.reply.status, 201, JSON.stringify(viewer.reply));
    const id = viewer.reply.location.split("/").pop();
    const mine = async () => {
      const all = await stats(demo.port);
      return { all, me: all.viewer_list.find(v => v.id === id) };
    };
    const frames = () => (viewer.latest() || {}).frames || 0;
    // Its first packet is out of the history by now, and the keyframe
    // forced when it connected is behind it.
    await waitFor("the viewer plays for a while", 30000,
                  async () => frames() > 0 && (await mine()).me.seconds_connected > PAST_HISTORY_S);
    const start = await mine();

    viewer.send("nack-last");
    await waitFor("the NACK for the latest packet is answered by retransmission", 10000,
                  async () => (await mine()).me.retransmitted > start.me.retransmitted);
    const answered = await mine();
    assert.equal(answered.all.keyframes_forced, start.all.keyframes_forced,
                 "a packet still in the history was answered with a keyframe");

    viewer.send("nack-first");
    await waitFor("the NACK for a packet gone from the history brings a keyframe", 10000,
                  async () => (await mine()).all.keyframes_forced > start.all.keyframes_forced);
    const ended = await mine();
    assert.equal(ended.me.plis, 0, "the viewer asked for a keyframe itself: the test proves nothing");
    assert.ok(ended.me.nacks >= 2, JSON.stringify(ended.me));
    const shown = frames();
    await waitFor("frames keep coming", 10000, () => frames() > shown);
  } finally {
    viewer.kill();
  }
});
