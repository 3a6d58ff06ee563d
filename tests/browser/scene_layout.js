// Where the demo scene puts its fixed colours, in video coordinates (row 0
// at the top); the same figures as demo/scene_layout.h.
"use strict";

const WIDTH = 1280;
const HEIGHT = 960;
const STRIP = 120;

// Patch centres well inside each strip half, away from the edges where
// chroma subsampling blends neighbouring colours.
const SAMPLES = [
  { name: "top left", at: [WIDTH / 4, STRIP / 2], rgb: [255, 0, 0] },
  { name: "top right", at: [(3 * WIDTH) / 4, STRIP / 2], rgb: [0, 255, 0] },
  { name: "bottom left", at: [WIDTH / 4, HEIGHT - STRIP / 2], rgb: [0, 0, 255] },
  { name: "bottom right", at: [(3 * WIDTH) / 4, HEIGHT - STRIP / 2], rgb: [255, 255, 255] },
];

module.exports = { WIDTH, HEIGHT, STRIP, SAMPLES };
