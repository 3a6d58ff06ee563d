// Where the demo scene puts what, in image coordinates (row 0 at the top).
// Scripts get these figures from cvchat-scene-layout (scene_layout_json),
// and the frame counter is read by scene_counter_patches and
// scene_decode_counter alone.
#pragma once

namespace scene {

constexpr int kWidth = 1280;
constexpr int kHeight = 960;

// A fixed strip at the top and one at the bottom, each of two colours, so
// that colour, orientation and mirroring can all be checked in one frame.
constexpr int kStripHeight = 120;
struct Rgb {
  unsigned char r, g, b;
};
constexpr Rgb kTopLeft = {255, 0, 0};          // red
constexpr Rgb kTopRight = {0, 255, 0};         // green
constexpr Rgb kBottomLeft = {0, 0, 255};       // blue
constexpr Rgb kBottomRight = {255, 255, 255};  // white

// Between the strips: eight colour bars scrolling right by kBarStep pixels
// per frame, and a black box with the frame number in seven-segment digits.
constexpr int kBarCount = 8;
constexpr int kBarWidth = kWidth / kBarCount;
constexpr int kBarStep = 4;
// Two rows that cross the bars alone, above and below the counter's box.
constexpr int kBarRows[2] = {200, 760};
constexpr int kCounterDigits = 7;
constexpr int kDigitWidth = 60;
constexpr int kDigitHeight = 100;
constexpr int kDigitGap = 16;
constexpr int kSegment = 12;
constexpr int kCounterPad = 20;
constexpr int kCounterBoxWidth =
    kCounterDigits * kDigitWidth + (kCounterDigits - 1) * kDigitGap + 2 * kCounterPad;
constexpr int kCounterBoxHeight = kDigitHeight + 2 * kCounterPad;
constexpr int kCounterBoxX = (kWidth - kCounterBoxWidth) / 2;
constexpr int kCounterBoxTop = (kHeight - kCounterBoxHeight) / 2;
// Segments a..g of each digit as bits 0..6.
constexpr unsigned char kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace scene
