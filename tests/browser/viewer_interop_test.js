// Viewers that nobody here wrote play the stream from /whep: a WHEP
// player library (npm whip-whep) in Chromium, and werift, a WebRTC stack
// in TypeScript that routes RTP to its track by the ssrc the answer names.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const { launchBrowser } = require("../../tools/browser/browser_session");
const { serveDemoForFile, request, stats } = require("../../tools/browser/demo_process");
const { waitFor } = require("../../tools/browser/wait_for");
const { WIDTH, HEIGHT } = require("../../tools/browser/scene_layout");

// The player page, served by the test itself on the stream's own origin
// (Playwright answers these two URLs; /whep goes to the real server).
const PLAYER_PAGE = `<!doctype html><meta charset="utf-8"><video id="video" autoplay muted playsinline></video>
<script type="module">
import { WHEPClient } from "./whip-whep/whep.js";
const video = document.getElementById("video");
window.player = { frames: 0, error: "" };
video.requestVideoFrameCallback(function onFrame() { window.player.frames++; video.requestVideoFrameCallback(onFrame); });
const pc = new RTCPeerConnection();
pc.addTransceiver("video", { direction: "recvonly" });
pc.ontrack = e => { video.srcObject = e.streams[0] || new MediaStream([e.track]); };
window.player.client = new WHEPClient();
window.player.client.view(pc, location.origin + "/whep").catch(e => { window.player.error = String(e); });
</script>`;

async function whipWhepViewer(port) {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  const whepJs = fs.readFileSync(require.resolve("whip-whep/whep.js"));
  await page.route(`http://127.0.0.1:${port}/player.html`, r => r.fulfill({ contentType: "text/html", body: PLAYER_PAGE }));
  await page.route(`http://127.0.0.1:${port}/whip-whep/whep.js`,
                   r => r.fulfill({ contentType: "text/javascript", body: whepJs }));
  await page.goto(`http://127.0.0.1:${port}/player.html`);
  return {
    async progress() {
      return page.evaluate(() => {
        const v = document.getElementById("video");
        return { units: window.player.frames, error: window.player.error, width: v.videoWidth, height: v.videoHeight };
      });
    },
    async leave() {
      await page.evaluate(() => window.player.client.stop());
      await browser.close();
    },
  };
}

async function weriftViewer(port) {
  const { RTCPeerConnection, useVP8 } = require("werift");
  const pc = new RTCPeerConnection({ codecs: { video: [useVP8()] }, iceUseIpv6: false });
  pc.addTransceiver("video", { direction: "recvonly" });
  let packets = 0;
  pc.onTrack.subscribe(track => track.onReceiveRtp.subscribe(() => { packets++; }));
  await pc.setLocalDescription(await pc.createOffer());
  // A complete offer is sent: all candidates gathered.
  await waitFor("werift's ICE gathering", 10000, () => pc.iceGatheringState === "complete", 20);
  const reply = await request(port, "POST", "/whep", pc.localDescription.sdp);
  if (reply.status !== 201) throw new Error(`werift's offer: ${reply.status} ${reply.text}`);
  await pc.setRemoteDescription({ type: "answer", sdp: reply.text });
  return {
    async progress() { return { units: packets, error: "", width: WIDTH, height: HEIGHT }; },
    async leave() {
      await request(port, "DELETE", reply.headers.location);
      await pc.close();
    },
  };
}

// Each viewer must get this many frames (Chromium) or RTP packets (werift)
// within the time, and still be listed after a few seconds of watching.
const VIEWERS = [
  { what: "whip-whep in Chromium", start: whipWhepViewer, units: 30 },
  { what: "werift", start: weriftViewer, units: 60 },
];

const demo = serveDemoForFile(test);

for (const kind of VIEWERS) {
  test(`${kind.what} plays the stream from /whep`, async () => {
    const port = demo.port;
    const viewer = await kind.start(port);
    try {
      let seen = await viewer.progress();
      await waitFor(`${kind.what}: ${kind.units} frames or packets`, 30000, async () => {
        seen = await viewer.progress();
        return seen.units >= kind.units || seen.error;
      }, 250).catch(e => assert.fail(`${e.message}: ${JSON.stringify(seen)}`));
      assert.equal(seen.error, "", `${kind.what}: ${seen.error}`);
      assert.equal(seen.width, WIDTH);
      assert.equal(seen.height, HEIGHT);
      // Still watching after longer than the server waits for a silent
      // one (5 s without RTCP).
      const s = await waitFor(`${kind.what}: 7 s connected`, 30000, async () => {
        const now = await stats(port);
        assert.equal(now.viewers, 1, `${kind.what}: ${JSON.stringify(now)}`);
        return now.viewer_list[0].seconds_connected >= 7 ? now : null;
      }, 250);
      assert.equal(s.viewers, 1, `${kind.what}: ${JSON.stringify(s)}`);
      assert.ok((await viewer.progress()).units > seen.units, `${kind.what}: the stream stopped`);
    } finally {
      await viewer.leave();
    }
    await waitFor(`${kind.what}: its DELETE ending it`, 5000, async () => (await stats(port)).viewers === 0);
  });
}
