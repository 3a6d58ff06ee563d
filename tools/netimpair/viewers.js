// The viewers the impairment tools watch with, in headless Chromium:
//   - the cvchat viewer page, its WHEP exchange optionally led through a
//     PathRelay (the offer and the answer rewritten on their way);
//   - the anchor: Chromium sending to Chromium, two peer connections in
//     one page, a canvas stream at the size, rate and bitrate cap given,
//     as the yardstick for what Chromium's own stack does on the same path.
// Both pages have window.viewer.pc (the receiving connection) and a
// <video id="video">, so that everything that reads a viewer reads both.
"use strict";

const path = require("node:path");
const session = require(path.join(__dirname, "..", "browser", "browser_session.js"));

// The cvchat viewer page at url; with a relay, its offer reaches the sender
// and the answer comes back through relay's rewriting.
async function openViewer(browser, url, relay) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  if (relay) {
    await page.route(/\/whep$/, async route => {
      const request = route.request();
      if (request.method() !== "POST") return route.continue();
      const response = await route.fetch({ postData: relay.viewerDescriptionForSender(request.postData()) });
      const body = await response.text();
      return route.fulfill({ response, body: response.status() === 201 ? relay.senderDescriptionForViewer(body) : body });
    });
  }
  await page.goto(url);
  return page;
}

// Runs in the anchor page: the sending connection with a canvas stream
// (scrolling bars and a frame number, redrawn every frame so that every
// frame is new), VP8 only, capped at the bitrate; returns its complete offer.
// With grain, the bars are the grain scene's (scene/scene.cpp): its eight
// colours under new noise every frame, in cells of 16 x 16 pixels at the
// same amplitude, so that the anchor needs about the rate the demo host's
// grain scene does. The noise is drawn a cell to a pixel and scaled up:
// cheap enough to keep 30 fps beside the viewers.
async function anchorOffer([width, height, fps, bitrateKbps, grain]) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  const CELL = 16, AMPLITUDE = 0.12 * 255;
  const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0],
                [0, 0, 255], [0, 0, 0]];
  const cells = grain ? new OffscreenCanvas(width / CELL, height / CELL) : null;
  const cellsCtx = cells && cells.getContext("2d");
  const cellPixels = cells && cellsCtx.createImageData(cells.width, cells.height);
  const drawGrain = n => {
    const offset = (n * 8) % width, px = cellPixels.data;
    for (let cy = 0, i = 0; cy < cells.height; cy++) {
      for (let cx = 0; cx < cells.width; cx++, i += 4) {
        const bar = BARS[Math.floor((((cx * CELL + CELL / 2 - offset) % width) + width) % width / 160)];
        for (let k = 0; k < 3; k++) px[i + k] = bar[k] + (2 * Math.random() - 1) * AMPLITUDE;
        px[i + 3] = 255;
      }
    }
    cellsCtx.putImageData(cellPixels, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(cells, 0, 0, width, height);
  };
  let n = 0;
  const draw = () => {
    const step = 8, bar = 160;
    if (grain) {
      drawGrain(n);
    } else {
      for (let x = 0; x < width; x += bar) {
        ctx.fillStyle = ((x / bar + Math.floor(n * step / bar)) % 2) ? "#f0f0f0" : "#101010";
        ctx.fillRect((x + n * step) % width, 0, bar, height);
      }
    }
    ctx.fillStyle = `hsl(${(n * 3) % 360} 80% 50%)`;
    ctx.fillRect(0, height - 120, width, 120);
    ctx.fillStyle = "#000";
    ctx.fillRect(40, 40, 360, 120);
    ctx.fillStyle = "#fff";
    ctx.font = "96px monospace";
    ctx.fillText(String(n).padStart(6, "0"), 50, 135);
    n++;
  };
  draw();
  setInterval(draw, 1000 / fps);
  const stream = canvas.captureStream(fps);
  const gathered = pc => pc.iceGatheringState === "complete" ? Promise.resolve() : new Promise(resolve => {
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
    setTimeout(resolve, 3000);
  });
  const sender = new RTCPeerConnection({ iceServers: [] });
  const receiver = new RTCPeerConnection({ iceServers: [] });
  const transceiver = sender.addTransceiver(stream.getVideoTracks()[0], { direction: "sendonly" });
  const vp8 = RTCRtpSender.getCapabilities("video").codecs.filter(c => /\/(VP8|rtx|red|ulpfec)$/i.test(c.mimeType));
  transceiver.setCodecPreferences(vp8);
  const params = transceiver.sender.getParameters();
  params.encodings = [{ maxBitrate: bitrateKbps * 1000, maxFramerate: fps }];
  params.degradationPreference = "maintain-resolution";
  await transceiver.sender.setParameters(params);
  const video = document.createElement("video");
  video.id = "video";
  video.muted = true;
  video.autoplay = true;
  document.body.appendChild(video);
  receiver.ontrack = e => { video.srcObject = e.streams[0] || new MediaStream([e.track]); };
  window.viewer = { pc: receiver, sender, state: "offering", frames: 0, gathered };
  receiver.onconnectionstatechange = () => { window.viewer.state = receiver.connectionState; };
  const count = () => video.requestVideoFrameCallback(() => { window.viewer.frames++; count(); });
  count();
  await sender.setLocalDescription(await sender.createOffer());
  await gathered(sender);
  return sender.localDescription.sdp;
}

async function anchorAnswer(offer) {
  const { pc, gathered } = window.viewer;
  await pc.setRemoteDescription({ type: "offer", sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  return pc.localDescription.sdp;
}

// The anchor page, connected (through relay if given); width x height at
// fps frames a second, at most bitrateKbps; the grain scene's picture with
// grain.
async function openAnchor(browser, { width, height, fps, bitrateKbps, grain = false }, relay) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  await page.goto("about:blank");
  let offer = await page.evaluate(anchorOffer, [width, height, fps, bitrateKbps, grain]);
  if (relay) offer = relay.senderDescriptionForViewer(offer);
  let answer = await page.evaluate(anchorAnswer, offer);
  if (relay) answer = relay.viewerDescriptionForSender(answer);
  await page.evaluate(sdp => window.viewer.sender.setRemoteDescription({ type: "answer", sdp }), answer);
  return page;
}

// Waits until the page's video plays at width x height (either page).
async function waitForPicture(page, width, height, timeoutMs) {
  await page.waitForFunction(([w, h]) => {
    const video = document.getElementById("video");
    return video && window.viewer.frames > 0 && video.videoWidth === w && video.videoHeight === h;
  }, [width, height], { timeout: timeoutMs, polling: 100 });
}

// The receiving side's inbound video figures, from getStats (0 where
// Chromium does not report one).
async function inboundVideo(page) {
  return page.evaluate(async () => {
    const keys = ["framesDecoded", "framesReceived", "framesDropped", "freezeCount", "totalFreezesDuration",
                  "nackCount", "pliCount", "firCount", "packetsReceived", "packetsLost",
                  "retransmittedPacketsReceived", "fecPacketsReceived", "fecPacketsDiscarded", "frameWidth",
                  "frameHeight", "bytesReceived"];
    const out = Object.fromEntries(keys.map(k => [k, 0]));
    out.at = Date.now();
    for (const report of (await window.viewer.pc.getStats()).values()) {
      if (report.type === "inbound-rtp" && report.kind === "video") {
        for (const k of keys) out[k] = report[k] || 0;
      }
    }
    return out;
  });
}

// The local UDP port the page's receiving connection takes its media on
// (its selected candidate pair), to impair that viewer's path alone; null
// before a pair is chosen.
async function receivingPort(page) {
  return page.evaluate(async () => {
    const reports = [...(await window.viewer.pc.getStats()).values()];
    const transport = reports.find(r => r.type === "transport" && r.selectedCandidatePairId);
    const pair = transport && reports.find(r => r.id === transport.selectedCandidatePairId);
    const local = pair && reports.find(r => r.id === pair.localCandidateId);
    return local ? local.port : null;
  });
}

// Runs in a page: window.pictureTimes holds the wall time (Date.now()) of
// every frame the video presents from now on.
function recordPictures() {
  const video = document.getElementById("video");
  window.pictureTimes = [];
  const onFrame = () => {
    window.pictureTimes.push(Date.now());
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

// The wall time of the first picture presented after `after`, waiting at
// most timeoutMs for it; null if none came.
async function firstPictureAfter(page, after, timeoutMs) {
  try {
    const handle = await page.waitForFunction(t => (window.pictureTimes || []).find(x => x > t),
                                              after, { timeout: timeoutMs, polling: "raf" });
    return await handle.jsonValue();
  } catch (e) {
    return null;
  }
}

module.exports = { openViewer, openAnchor, waitForPicture, inboundVideo, receivingPort, recordPictures,
                   firstPictureAfter, launchBrowser: session.launchBrowser };
