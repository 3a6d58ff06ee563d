// End to end: the demo host renders, the plugin captures, the reference
// client streams, and Debian's chromium watches over loopback.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");

const { launchBrowser, openViewer, waitForVideo, waitForPlayed, viewerState, inboundStats, sampleColours, watchPictures } =
  require("../../tools/browser/browser_session");
const { startServingDemo, request, stats, portIsClosed } = require("../../tools/browser/demo_process");
const { sceneReader } = require("../../tools/browser/scene_layout");
const { risesPerWindow } = require("../../tools/browser/wait_for");

const DEMO = process.env.CVCHAT_DEMO;
const LIB_DIR = process.env.CVCHAT_LIB_DIR;
let PORT = Number(process.env.CVCHAT_TEST_PORT || 0);
const SCENE = sceneReader(process.env.CVCHAT_SCENE_LAYOUT);
const { width: WIDTH, height: HEIGHT, samples: SAMPLES } = SCENE;
// VP8 is lossy, the more so in a fresh stream's first pictures: colours are
// read once the stream has played a second. A channel swapped anywhere
// (RGBA read as BGRA, say) moves some sample far further than this.
const TOLERANCE = 10;
const SETTLED_SECONDS = 1;

// A WHEP offer as a viewer sends it, but with VP8 renamed: refused (406).
const NO_VP8_OFFER = [
  "v=0", "o=- 1 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
  "m=video 9 UDP/TLS/RTP/SAVPF 102", "c=IN IP4 0.0.0.0", "a=mid:0", "a=recvonly", "a=rtcp-mux",
  "a=rtpmap:102 H264/90000", "a=setup:actpass", "a=ice-ufrag:abcd", "a=ice-pwd:abcdefghijklmnopqrstuvwx",
  "a=fingerprint:sha-256 " + Array(32).fill("AB").join(":"), "",
].join("\r\n");

let demo;
let browser;
let page;

test.before(async () => {
  assert.ok(DEMO && fs.existsSync(DEMO), "CVCHAT_DEMO must name the demo host binary");
  demo = await startServingDemo(DEMO, LIB_DIR, { port: PORT });
  PORT = demo.port;
  browser = await launchBrowser();
  page = await openViewer(browser, `http://127.0.0.1:${PORT}/`);
});

test.after(async () => {
  if (browser) await browser.close();
  if (demo && demo.child.exitCode === null) demo.child.kill("SIGKILL");
});

test("the viewer receives the rendered scene: 1280x960, upright, in its colours", async () => {
  const state = await waitForVideo(page, WIDTH, HEIGHT, 60000);
  assert.equal(state.videoWidth, WIDTH);
  assert.equal(state.videoHeight, HEIGHT);
  // The tolerance must still tell each channel order from the right one.
  for (const order of [[0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0]]) {
    const apart = Math.max(...SAMPLES.map(s => Math.max(...order.map((c, i) => Math.abs(s.rgb[c] - s.rgb[i])))));
    assert.ok(apart > 4 * TOLERANCE, `channels in the order ${order} come within ${apart} of the scene's colours`);
  }

  await waitForPlayed(page, SETTLED_SECONDS, 30000);
  const seen = await sampleColours(page, SAMPLES.map(s => s.at), 24);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= TOLERANCE);
  // Orientation first, for a clearer failure: the scene's top strip must be
  // at the top of the video, not swapped with the bottom one.
  const flipped = near(seen[0], SAMPLES[2].rgb) && near(seen[2], SAMPLES[0].rgb);
  assert.ok(!flipped, `the picture is upside down: ${JSON.stringify(seen)}`);
  SAMPLES.forEach((sample, i) => {
    assert.ok(near(seen[i], sample.rgb),
              `${sample.name}: expected ${JSON.stringify(sample.rgb)} ±${TOLERANCE}, got ${JSON.stringify(seen[i])}`);
  });
});

// The frame counts of the page, of its decoder and of the sender rise in
// each of these windows.
const WINDOWS = 3;
const WINDOW_MS = 1000;

async function framesKeepComing(what) {
  const [pageFrames, decoded, sent] = await risesPerWindow(
    [async () => (await viewerState(page)).frames, async () => (await inboundStats(page)).framesDecoded,
     async () => (await stats(PORT)).frames_sent],
    read => read(), WINDOWS, WINDOW_MS);
  const text = `${what}: per ${WINDOW_MS} ms, shown ${pageFrames}, decoded ${decoded}, sent ${sent}`;
  console.log(text);
  for (const rises of [pageFrames, decoded, sent]) assert.ok(rises.every(n => n > 0), text);
}

test("frames keep arriving and the picture moves", async () => {
  // Points across the band of scrolling bars.
  const band = Array.from({ length: 8 }, (_, i) => [80 + i * 160, HEIGHT / 2 - 200]);
  const before = await sampleColours(page, band, 8);
  await framesKeepComing("the stream");
  const after = { rtp: await inboundStats(page), colours: await sampleColours(page, band, 8), sender: await stats(PORT) };
  assert.equal(after.rtp.frameWidth, WIDTH);
  assert.equal(after.rtp.frameHeight, HEIGHT);
  assert.notDeepEqual(after.colours, before, "the colour bars did not move");
  assert.equal(after.sender.viewers, 1);
  assert.equal(after.sender.bad_requests, 0, "the browser's own requests (its favicon) are no bad requests");
  // The viewer's connect asked the encoder for a keyframe to start its picture.
  assert.ok(after.sender.keyframes_forced >= 1, JSON.stringify(after.sender));
  // The client called slot 1 of the plugin's callback record, once.
  assert.equal((demo.output().match(/connect_to_services_success/g) || []).length, 1, demo.output());
});

// Each one is refused with its 4xx and a message; none disturbs the stream.
const BAD_REQUESTS = [
  { what: "GET on the WHEP endpoint", method: "GET", path: "/whep", status: 405 },
  { what: "trickle ICE for the live viewer", method: "PATCH", path: "LIVE", body: "a=end-of-candidates", status: 405 },
  { what: "POST on the stats endpoint", method: "POST", path: "/stats", body: "x", status: 405 },
  { what: "DELETE on the viewer page", method: "DELETE", path: "/", status: 405 },
  { what: "an unknown path", method: "GET", path: "/no-such-page", status: 404 },
  { what: "the old offer endpoint", method: "POST", path: "/offer", body: "", status: 404 },
  { what: "an oversized offer", method: "POST", path: "/whep", body: "x".repeat(200000), status: 413 },
  { what: "an offer that is not SDP", method: "POST", path: "/whep", body: "hello", status: 400 },
  { what: "an empty offer", method: "POST", path: "/whep", body: "", status: 400 },
  { what: "an offer without VP8", method: "POST", path: "/whep", body: NO_VP8_OFFER, status: 406 },
  { what: "leaving as a viewer never seen", method: "DELETE", path: "/whep/987654", status: 404 },
];

// Each rendered picture reaches the viewer whole: the demo host hands over
// only finished textures. Pictures may be lost on a busy machine; they
// still move on in every window.
test("the viewer sees the rendered pictures move on, none torn", async () => {
  const windows = [];
  for (let i = 0; i < 3; ++i) windows.push(await watchPictures(page, 2, SCENE));
  const text = JSON.stringify(windows);
  console.log("pictures: " + text);
  assert.ok(windows.every(w => w.torn === 0), `torn pictures: ${text}`);
  assert.ok(windows.every(w => w.whole >= 2 && w.last > w.first), `the pictures stopped in a window: ${text}`);
  windows.slice(1).forEach((w, i) => assert.ok(w.first > windows[i].last, `the pictures went back: ${text}`));
});

test("bad signalling requests get a 4xx with a message and leave the stream running", async () => {
  const live = "/whep/" + (await viewerState(page)).session;
  for (const bad of BAD_REQUESTS) {
    const reply = await request(PORT, bad.method, bad.path.replace("LIVE", live), bad.body);
    assert.equal(reply.status, bad.status, `${bad.what}: ${reply.status} ${reply.text}`);
    assert.match(reply.text, new RegExp(`^${bad.status} .+: .+`), `${bad.what}: no message`);
  }
  await framesKeepComing("after the bad requests");
  const sender = await stats(PORT);
  assert.equal((await viewerState(page)).state, "live");
  assert.equal(sender.viewers, 1);
  assert.equal(sender.stage, "connected");
  assert.equal(sender.viewer_list[0].id, live.split("/").pop());
  assert.ok(sender.bad_requests >= BAD_REQUESTS.length);
});

test("stopping the demo ends it cleanly and frees the port", async () => {
  demo.child.kill("SIGINT");
  let timer;
  const exit = await Promise.race([demo.exited, new Promise(r => { timer = setTimeout(() => r(null), 20000); })]);
  clearTimeout(timer);
  assert.ok(exit !== null, "the demo did not stop within 20 s of SIGINT:\n" + demo.output());
  assert.deepEqual(exit, { code: 0, signal: null }, demo.output());
  assert.match(demo.output(), /stopped after/);
  assert.ok(await portIsClosed(PORT), "the signalling port still accepts connections");
});
