/*
 * Recovers the number drawn at the centre of a frame. It samples one pixel in the middle of each
 * of a digit's seven segments, collects the lit ones in a bit mask and looks that mask up in a
 * table, digit by digit from the left.
 */
#include "frame_counter.h"

#include <stddef.h>

#include "scene_layout.h"

namespace {

// Centres of segments a..g inside a digit cell, from the digit's rectangles.
struct Point {
  int x, y;
};
constexpr int kW = scene::kDigitWidth;
constexpr int kH = scene::kDigitHeight;
constexpr int kT = scene::kSegment;
constexpr Point kSegmentCentres[7] = {
    {kW / 2, kT / 2},         {kW - kT / 2, kH / 4}, {kW - kT / 2, 3 * kH / 4}, {kW / 2, kH - kT / 2},
    {kT / 2, 3 * kH / 4},     {kT / 2, kH / 4},      {kW / 2, kH / 2},
};
// Bit s stands for kSegmentCentres[s]: the digit 1 is 0x06, bits 1 and 2, the two right-hand
// segments.
constexpr unsigned char kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace

int64_t read_frame_counter(const uint8_t* rgba, int32_t width, int32_t height) {
  using namespace scene;
  if (rgba == nullptr || width != kWidth || height != kHeight) return -1;
  const int box_width = kCounterDigits * kDigitWidth + (kCounterDigits - 1) * kDigitGap + 2 * kCounterPad;
  const int box_height = kDigitHeight + 2 * kCounterPad;
  // The box is centred in the frame; adding the padding gives the first digit's top left corner.
  const int left = (kWidth - box_width) / 2 + kCounterPad;
  const int top = (kHeight - box_height) / 2 + kCounterPad;
  int64_t value = 0;
  for (int d = 0; d < kCounterDigits; ++d) {
    unsigned bits = 0;
    for (int s = 0; s < 7; ++s) {
      const int x = left + d * (kDigitWidth + kDigitGap) + kSegmentCentres[s].x;
      const int image_row = top + kSegmentCentres[s].y;
      const int row = kHeight - 1 - image_row;  // the buffer starts at the bottom row
      const uint8_t* px = rgba + (static_cast<size_t>(row) * width + x) * 4;
      if (px[0] > 128 && px[1] > 128 && px[2] > 128) bits |= 1u << s;
    }
    int digit = -1;
    for (int k = 0; k < 10; ++k) {
      // A blank or half-drawn digit matches no entry, and the whole read then fails.
      if (kDigitSegments[k] == bits) digit = k;
    }
    if (digit < 0) return -1;
    value = value * 10 + digit;
  }
  return value;
}
