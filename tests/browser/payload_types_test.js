// Viewers number VP8 as their stacks do (Chromium 96, aiortc 97, Firefox
// 120, ...): werift viewers whose offers use each mix in turn all play,
// side by side, from the one encoder, and the shared path never stops.
// An offer that maps VP8 where RTP forbids it is refused with a 4xx and
// its reason, and the others play on. A viewer that loses packets gets
// them again.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const { serveDemoForFile, request, stats } = require("../../tools/browser/demo_process");
const { startViewer, waitFor } = require("../../tools/browser/viewer_process");

const MIXES = [
  { what: "96 then 97", pts: [96, 97] },
  { what: "97 then 96", pts: [97, 96] },
  { what: "96, 120 and 123", pts: [96, 120, 123] },
  { what: "96 and 35 (below the dynamic range, which RFC 5761 allows)", pts: [96, 35] },
  { what: "96 and 0 (a static type: refused)", pts: [96, 0], refused: [0] },
];
// Windows in which every viewer's frame count and the encoder's must rise.
const WINDOWS = 3;
const WINDOW_MS = 1500;

const demo = serveDemoForFile(test);

for (const mix of MIXES) {
  test(`VP8 as ${mix.what}: every viewer plays and the stream never stops`, async () => {
    const port = demo.port;
    const viewers = [];
    try {
      for (const pt of mix.pts) {
        const viewer = await startViewer("werift_viewer.js", ["--port", String(port), "--pt", String(pt)]);
        viewers.push({ pt, viewer });
        if ((mix.refused || []).includes(pt)) {
          assert.equal(viewer.reply.status, 400, `VP8 as ${pt}: ${JSON.stringify(viewer.reply)}`);
          assert.match(viewer.reply.text, /payload type/, `VP8 as ${pt}: no reason`);
          continue;
        }
        assert.equal(viewer.reply.status, 201, `VP8 as ${pt}: ${JSON.stringify(viewer.reply)}`);
        await waitFor(`the viewer on ${pt} gets frames`, 20000, () => (viewer.latest() || {}).frames > 0);
      }
      const playing = viewers.filter(v => v.viewer.reply.status === 201);
      for (let w = 0; w < WINDOWS; ++w) {
        const before = { frames: playing.map(v => v.viewer.latest().frames), sender: await stats(port) };
        await new Promise(r => setTimeout(r, WINDOW_MS));
        const sender = await stats(port);
        assert.ok(sender.frames_encoded > before.sender.frames_encoded, `window ${w}: the encoder stopped`);
        playing.forEach((v, i) => assert.ok(v.viewer.latest().frames > before.frames[i],
                                             `window ${w}: the viewer on ${v.pt} gets no more frames`));
        assert.equal(sender.viewers_connected, playing.length, JSON.stringify(sender));
      }
      const listed = (await stats(port)).viewer_list.map(v => v.payload_type).sort();
      assert.deepEqual(listed, playing.map(v => v.pt).sort(), "/stats names each viewer's payload type");
    } finally {
      for (const { viewer } of viewers) {
        if (viewer.reply.status === 201) viewer.send("leave");
      }
      await Promise.all(viewers.map(v => v.viewer.exited));
    }
    await waitFor("the viewers leave", 10000, async () => (await stats(port)).viewers === 0);
  });
}

// werift drops a share of what arrives at random and asks for it again:
// the NACKs are answered from the retransmission history, and /stats
// tells of both.
test("a viewer that loses packets gets them again (NACK answered by RTX)", async () => {
  const port = demo.port;
  const viewer = await startViewer("werift_viewer.js", ["--port", String(port), "--pt", "97", "--loss", "5", "--rtx"]);
  try {
    assert.equal(viewer.reply.status, 201, JSON.stringify(viewer.reply));
    const id = viewer.reply.location.split("/").pop();
    const mine = async () => (await stats(port)).viewer_list.find(v => v.id === id);
    const repaired = await waitFor("NACKs answered with retransmissions", 30000, async () => {
      const v = await mine();
      return v && v.nacks > 0 && v.retransmitted > 0 ? v : null;
    });
    for (const key of ["rtt_ms", "loss_pct", "plis"]) assert.equal(typeof repaired[key], "number", key);
    assert.ok((await stats(port)).keyframes_forced > 0, "a newcomer's keyframe is counted");
    // Its counts come once a second: the first, then one that has risen.
    const first = await waitFor("its first frames", 20000, () => (viewer.latest() || {}).frames > 0 && viewer.latest());
    await waitFor("its frames keep coming", 15000, () => viewer.latest().frames > first.frames);
  } finally {
    viewer.send("leave");
    await viewer.exited;
  }
});
