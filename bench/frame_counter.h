// Reads the frame number that the demo scene draws in seven-segment digits
// (demo/scene_layout.h) out of a frame as the plugin hands it over: RGBA,
// framebuffer row 0 (the image's bottom row) first.
#pragma once

#include <stdint.h>

// The number, or -1 when a digit is unreadable.
int64_t read_frame_counter(const uint8_t* rgba, int32_t width, int32_t height);
