// The first viewer's cold join: a fresh demo host per round, one headless
// Chromium page, and from the page's own clocks the time from its POST
// /whep to the answer and to the first picture presented. A second page
// then joins the running stream (warm) for comparison.
// With --viewer werift, a werift viewer with its offer made beforehand
// posts it the moment /stats first answers (polled every 10 ms), and the
// first RTP packet stands for the first picture.
//   node bench/cold_join.js --demo BIN --lib DIR [--rounds N] [--viewer chromium|werift]
"use strict";

const { launchBrowser } = require("../tools/browser/browser_session");
const { startDemo, startServingDemo, pickedPort, request, stats } = require("../tools/browser/demo_process");
const { option } = require("../tools/browser/options");

// The page's POST /whep (request start to response end) and its first
// picture, both from the request's start, in ms.
async function joinTimes(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName("cvchat-first-picture").length > 0, null,
                             { timeout: 30000, polling: 20 });
  const times = await page.evaluate(() => {
    const post = performance.getEntriesByType("resource").find(e => new URL(e.name).pathname === "/whep");
    const picture = performance.getEntriesByName("cvchat-first-picture")[0];
    return { answer: post.responseEnd - post.startTime, picture: picture.startTime - post.startTime };
  });
  return { page, times };
}

// A werift viewer's join of a demo host started here: its offer is ready
// before the host starts, and posted as soon as the host answers at all.
async function weriftJoin(demoPath, libDir) {
  const { RTCPeerConnection, useVP8 } = require("werift");
  const pc = new RTCPeerConnection({ codecs: { video: [useVP8()] }, iceUseIpv6: false });
  pc.addTransceiver("video", { direction: "recvonly" });
  let firstPacket = null;
  pc.onTrack.subscribe(track => track.onReceiveRtp.subscribe(() => {
    if (firstPacket === null) firstPacket = performance.now();
  }));
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(r => setTimeout(r, 500));  // werift gathers at once here
  // The kernel's pick (a collision only costs a round).
  const port = await pickedPort();
  const demo = startDemo(demoPath, libDir, port);
  const deadline = Date.now() + 30000;
  for (;;) {
    try { await stats(port); break; } catch (e) {
      if (Date.now() > deadline) throw new Error("the demo host does not answer: " + demo.output());
      await new Promise(r => setTimeout(r, 10));
    }
  }
  const posted = performance.now();
  const reply = await request(port, "POST", "/whep", pc.localDescription.sdp);
  const answerAt = performance.now();
  if (reply.status !== 201) throw new Error(`POST /whep: ${reply.status} ${reply.text}`);
  await pc.setRemoteDescription({ type: "answer", sdp: reply.text });
  while (firstPacket === null && performance.now() - posted < 30000) await new Promise(r => setTimeout(r, 5));
  await pc.close();
  demo.child.kill("SIGINT");
  await demo.exited;
  return { answer: answerAt - posted, picture: firstPacket - posted };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

async function main() {
  const demoPath = option("--demo");
  const libDir = option("--lib");
  const rounds = Number(option("--rounds", "10"));
  if (option("--viewer", "chromium") === "werift") {
    const cold = [];
    for (let i = 0; i < rounds; i++) {
      const t = await weriftJoin(demoPath, libDir);
      cold.push(t);
      console.log(`round ${i + 1}: cold answer ${t.answer.toFixed(0)} ms, first packet ${t.picture.toFixed(0)} ms`);
    }
    for (const key of ["answer", "picture"]) {
      const values = cold.map(t => t[key]);
      console.log(`werift cold ${key}: p50 ${percentile(values, 0.5).toFixed(0)} ms, p95 ` +
                  `${percentile(values, 0.95).toFixed(0)} ms (${values.length} rounds, ${require("node:os").cpus().length} cores)`);
    }
    process.exit(0);
  }
  const browser = await launchBrowser();
  const cold = [], warm = [];
  try {
    for (let i = 0; i < rounds; i++) {
      const demo = await startServingDemo(demoPath, libDir);
      const url = `http://127.0.0.1:${demo.port}/`;
      const first = await joinTimes(browser, url);
      const second = await joinTimes(browser, url);
      cold.push(first.times);
      warm.push(second.times);
      console.log(`round ${i + 1}: cold answer ${first.times.answer.toFixed(0)} ms, first picture ` +
                  `${first.times.picture.toFixed(0)} ms; warm answer ${second.times.answer.toFixed(0)} ms, ` +
                  `first picture ${second.times.picture.toFixed(0)} ms`);
      await first.page.close();
      await second.page.close();
      demo.child.kill("SIGINT");
      await demo.exited;
    }
  } finally {
    await browser.close();
  }
  for (const [name, list] of [["cold", cold], ["warm", warm]]) {
    for (const key of ["answer", "picture"]) {
      const values = list.map(t => t[key]);
      console.log(`${name} ${key}: p50 ${percentile(values, 0.5).toFixed(0)} ms, p95 ` +
                  `${percentile(values, 0.95).toFixed(0)} ms (${values.length} rounds, ${require("node:os").cpus().length} cores)`);
    }
  }
}

main().catch(e => {
  console.error("cold_join: " + e.message);
  process.exit(1);
});
