// The demo scene's layout and its frame counter reader, both from the
// scene's own C++ (cvchat-scene-layout, scene/scene_layout_main.cpp): pages
// sample the counter's patches where the layout says, and the program
// turns the means into frame numbers.
"use strict";

const { execFileSync } = require("node:child_process");

// The video size alone, for what only waits for the picture.
const WIDTH = 1280;
const HEIGHT = 960;

// The layout (see scene/scene_json.cpp) with decode(rows): each row the
// patch means of one picture, answered with its frame number or -1.
function sceneReader(program) {
  if (!program) throw new Error("no cvchat-scene-layout program given");
  const layout = JSON.parse(execFileSync(program, { encoding: "utf8" }));
  const decode = rows => rows.length === 0 ? [] :
    execFileSync(program, ["--decode"], { input: rows.map(r => r.join(" ")).join("\n") + "\n", encoding: "utf8" })
      .trim().split("\n").map(Number);
  return { ...layout, decode };
}

// Runs in the page: window.sceneCounterMeans(source), the mean grey level
// (0..255) of each counter patch of the source's picture (the video's
// current frame, or a canvas holding one frame of it).
function installCounterSampler(layout) {
  const [boxX, boxY, boxW, boxH] = layout.box;
  const canvas = document.createElement("canvas");
  canvas.width = boxW;
  canvas.height = boxH;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const half = Math.floor(layout.patch / 2);
  window.sceneCounterMeans = source => {
    ctx.drawImage(source, boxX, boxY, boxW, boxH, 0, 0, boxW, boxH);
    const data = ctx.getImageData(0, 0, boxW, boxH).data;
    return layout.patches.map(([x, y]) => {
      let sum = 0;
      for (let dy = -half; dy <= half; ++dy) {
        for (let dx = -half; dx <= half; ++dx) {
          const i = ((y - boxY + dy) * boxW + (x - boxX + dx)) * 4;
          sum += (data[i] + data[i + 1] + data[i + 2]) / 3;
        }
      }
      return Math.round(sum / (layout.patch * layout.patch));
    });
  };
}

// Runs in the page, over the counter sampler: window.counterArrivals gets
// the counter's patch means of every presented frame, with its
// presentation time on the wall clock (epoch ms).
function installCounterCollector() {
  const video = document.getElementById("video");
  const offset = Date.now() - (performance.timeOrigin + performance.now());
  window.counterArrivals = [];
  const onFrame = (now, meta) => {
    window.counterArrivals.push([window.sceneCounterMeans(video),
                                 performance.timeOrigin + meta.presentationTime + offset]);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

// The scene's layout without the node-side decode, as pages take it.
function pageLayout(scene) {
  const { decode, ...layout } = scene;
  return layout;
}

module.exports = { WIDTH, HEIGHT, sceneReader, installCounterSampler, installCounterCollector, pageLayout };
