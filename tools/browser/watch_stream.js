// Watches the reference client's stream in headless chromium for the
// benchmark. For every video frame the page presents it samples the
// patches of the demo scene's frame counter that the benchmark names in
// --layout (the benchmark decodes them with the scene's own reader), and
// notes the frame's presentation time on the wall clock the sender uses.
//   node watch_stream.js --url URL --seconds S --out FILE --layout JSON [--demo BIN --lib-dir DIR]
// Prints "window-start" and "window-end" as the measured window opens and
// closes and "written" once FILE is complete. FILE has one record a line
// (times in epoch ms):
//   clock OFFSET_MS                          Date.now() minus the page's clock
//   stats WHEN RECEIVED ACCEPTED ENCODED SENT   the sender's /stats
//   decoded WHEN FRAMES_DECODED               the browser's inbound-rtp
//   arrival PRESENTATION EXPECTED_DISPLAY M1 .. M49   patch means, 0..255
// Then it takes commands on stdin, one a line, and answers each on stdout:
//   viewers N   keep N viewer pages watching (the first is the one above);
//               answers "viewers N showing M" once each shows video (or 15 s)
//   measure S   answers "fps F1 F2 ..": frames decoded per second by each
//               viewer page over S seconds
//   join        a viewer of its own (WHEP from a script) joins: answers
//               "join MS RESOURCE", POST /whep to its first presented frame
//               and its Location, then leaves
//   join-stay   the same, but the viewer stays
//   crash       that viewer's page crashes as a killed tab does (no DELETE):
//               answers "crashed EPOCH_MS"
//   cold-join N N times: a fresh demo host (--demo, its libraries in
//               --lib-dir) and its first viewer, a WHEP viewer of its own:
//               answers "cold-join MS1 .. MSN", POST /whep to the first
//               presented frame of each (-1: none within 10 s)
// and closes chromium when its stdin closes.
"use strict";

const fs = require("node:fs");
const readline = require("node:readline");
const { launchBrowser, openViewer, waitForVideo, watchViewer, inboundStats } = require("./browser_session");
const { startServingDemo } = require("./demo_process");
const { option } = require("./options");
const { installCounterSampler } = require("./scene_layout");

// Runs in the page: a collector fed by requestVideoFrameCallback, over the
// counter sampler. The page's clock (timeOrigin + its timestamps) is
// shifted onto the wall clock by the offset measured once here.
function installCollector() {
  const video = document.getElementById("video");
  const offset = Date.now() - (performance.timeOrigin + performance.now());
  const wall = t => performance.timeOrigin + t + offset;
  window.benchArrivals = [];
  const onFrame = (now, meta) => {
    const means = window.sceneCounterMeans(video);
    window.benchArrivals.push([wall(meta.presentationTime), wall(meta.expectedDisplayTime), ...means]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  return offset;
}

// Runs in a page of the sender's origin: a WHEP viewer without the viewer
// page, timed from its POST to the first frame it presents.
async function whepJoin() {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.benchPc = pc;
  pc.addTransceiver("video", { direction: "recvonly" });
  const video = document.createElement("video");
  video.muted = true;
  video.autoplay = true;
  document.body.appendChild(video);
  const shown = new Promise(resolve => video.requestVideoFrameCallback((now, meta) => resolve(meta.presentationTime)));
  pc.ontrack = e => { video.srcObject = e.streams[0] || new MediaStream([e.track]); };
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== "complete") {
    await new Promise(resolve => {
      pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
      setTimeout(resolve, 3000);
    });
  }
  const posted = performance.now();
  const reply = await fetch("/whep", { method: "POST", headers: { "Content-Type": "application/sdp" },
                                       body: pc.localDescription.sdp });
  if (reply.status !== 201) throw new Error("whep: " + reply.status + " " + (await reply.text()).trim());
  window.benchResource = reply.headers.get("Location");
  await pc.setRemoteDescription({ type: "answer", sdp: await reply.text() });
  const first = await Promise.race([shown, new Promise(r => setTimeout(() => r(null), 10000))]);
  return `${first === null ? -1 : first - posted} ${window.benchResource}`;
}

// A fresh demo host and its first viewer: POST /whep to the first frame
// presented, in ms (-1: none); the host is stopped again.
async function coldJoin(browser, demoPath, libDir) {
  const demo = await startServingDemo(demoPath, libDir);
  const page = await browser.newPage();
  try {
    await page.goto(`http://127.0.0.1:${demo.port}/stats`);
    const [ms] = (await page.evaluate(whepJoin)).split(" ");
    await page.evaluate(async () => {
      await fetch(window.benchResource, { method: "DELETE" });
      window.benchPc.close();
    }).catch(() => {});
    return Number(ms);
  } catch (e) {
    console.error("watch_stream: cold join: " + e.message);
    return -1;
  } finally {
    await page.close();
    demo.child.kill("SIGTERM");
    const stopped = await Promise.race([demo.exited, new Promise(r => setTimeout(() => r(null), 10000))]);
    if (stopped === null) {
      demo.child.kill("SIGKILL");
      await demo.exited;
    }
  }
}

async function senderStats(url) {
  const when = Date.now();
  const s = await (await fetch(new URL("/stats", url))).json();
  return `stats ${when} ${s.frames_received} ${s.frames_accepted} ${s.frames_encoded} ${s.frames_sent}`;
}

async function main() {
  const url = option("--url");
  const seconds = Number(option("--seconds"));
  const out = option("--out");
  const layout = JSON.parse(option("--layout"));
  const browser = await launchBrowser();
  const pages = [];
  let stayer = null, joiner = null;
  try {
    const page = await watchViewer(browser, url, layout.width, layout.height, 30000);
    pages.push(page);
    await page.evaluate(installCounterSampler, layout);
    const lines = [`clock ${await page.evaluate(installCollector)}`];
    // Let the stream settle (rate control, jitter buffer) before measuring.
    await page.waitForTimeout(2000);

    console.log("window-start");
    const from = Date.now();
    lines.push(await senderStats(url), `decoded ${Date.now()} ${(await inboundStats(page)).framesDecoded}`);
    await page.waitForTimeout(seconds * 1000);
    lines.push(await senderStats(url), `decoded ${Date.now()} ${(await inboundStats(page)).framesDecoded}`);
    const to = Date.now();
    console.log("window-end");

    for (const a of await page.evaluate(() => window.benchArrivals)) {
      if (a[0] >= from && a[0] <= to) lines.push(`arrival ${a.join(" ")}`);
    }
    fs.writeFileSync(out, lines.join("\n") + "\n");
    console.log("written");

    const origin = new URL("/stats", url).href;
    const commands = readline.createInterface({ input: process.stdin });
    for await (const line of commands) {
      const [command, arg] = line.trim().split(/\s+/);
      if (command === "viewers") {
        const want = Number(arg);
        while (pages.length > want) {
          const p = pages.pop();
          await p.evaluate(() => window.viewer.resource &&
                                 fetch(window.viewer.resource, { method: "DELETE" })).catch(() => {});
          await p.close();
        }
        while (pages.length < want) pages.push(await openViewer(browser, url));
        // A page that shows no video stays, and its rate of 0 says so.
        const shown = await Promise.all(pages.map(p => waitForVideo(p, layout.width, layout.height, 15000)
                                                       .then(() => true, e => {
                                                         console.error("watch_stream: " + e.message);
                                                         return false;
                                                       })));
        console.log(`viewers ${pages.length} showing ${shown.filter(x => x).length}`);
      } else if (command === "measure") {
        const before = await Promise.all(pages.map(p => inboundStats(p)));
        const t0 = Date.now();
        await new Promise(r => setTimeout(r, Number(arg) * 1000));
        const after = await Promise.all(pages.map(p => inboundStats(p)));
        const s = (Date.now() - t0) / 1000;
        console.log(["fps", ...after.map((a, i) => ((a.framesDecoded - before[i].framesDecoded) / s).toFixed(2))]
                        .join(" "));
      } else if (command === "join" || command === "join-stay") {
        // Joins that leave share one page; the one that stays has its own.
        let p = command === "join" ? joiner : null;
        if (!p) {
          p = await browser.newPage();
          await p.goto(origin);
        }
        const joined = await p.evaluate(whepJoin).catch(e => {
          console.error("watch_stream: " + e.message);
          return "-1 -";
        });
        console.log(`join ${joined}`);
        if (command === "join-stay") {
          stayer = p;
        } else {
          joiner = p;
          await p.evaluate(async () => {
            await fetch(window.benchResource, { method: "DELETE" });
            window.benchPc.close();
            document.querySelectorAll("video").forEach(v => v.remove());
          }).catch(() => {});
        }
      } else if (command === "cold-join") {
        const times = [];
        for (let i = 0; i < Number(arg); ++i) times.push(await coldJoin(browser, option("--demo"), option("--lib-dir")));
        console.log(["cold-join", ...times.map(t => t.toFixed(1))].join(" "));
      } else if (command === "crash" && stayer) {
        // The renderer dies as a killed tab does: no DELETE, no goodbye.
        const cdp = await stayer.context().newCDPSession(stayer);
        const at = Date.now();
        cdp.send("Page.crash").catch(() => {});  // answered by nobody: the page is gone
        console.log(`crashed ${at}`);
        stayer.close().catch(() => {});
        stayer = null;
      }
    }
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error("watch_stream: " + e.message);
  process.exit(1);
});
