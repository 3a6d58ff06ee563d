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

// The frame counter and the scrolling bars (demo/scene_layout.h), for
// telling pictures apart; barRows are two rows of bars above and below the
// counter's box.
const COUNTER_LAYOUT = {
  width: WIDTH, height: HEIGHT, digits: 7, digitWidth: 60, digitHeight: 100, digitGap: 16, segment: 12, pad: 20,
  barStep: 4, barRows: [200, 760],
};

module.exports = { WIDTH, HEIGHT, STRIP, SAMPLES, COUNTER_LAYOUT };
