// How the stand-in engine's cameras mark what they render: each frame
// clears its target to a colour that names the frame, which the counting
// client reads back out of the pixels it is handed.
#pragma once

#include <stdint.h>

// R and G carry the frame number's low 16 bits, B this marker, A is opaque.
constexpr uint8_t kFrameMarker = 0x5A;

// Frame f's colour as GL clear values; k / 255 converts back to k exactly.
inline void frame_colour(uint32_t frame, float rgba[4]) {
  rgba[0] = static_cast<float>(frame & 0xFF) / 255.0f;
  rgba[1] = static_cast<float>((frame >> 8) & 0xFF) / 255.0f;
  rgba[2] = static_cast<float>(kFrameMarker) / 255.0f;
  rgba[3] = 1.0f;
}

// The frame number an RGBA pixel carries, or -1 when it carries none.
inline int32_t frame_of_pixel(const uint8_t* rgba) {
  if (rgba[2] != kFrameMarker || rgba[3] != 0xFF) return -1;
  return static_cast<int32_t>(rgba[0] | (rgba[1] << 8));
}
