// Copy of one RGBA frame with its rows reversed: the host's frames come
// bottom-up (framebuffer row 0 first), video wants the top row first.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Copies width x height RGBA pixels from src into dst, src row 0 becoming
// dst row height-1. Rows are tightly packed in both buffers.
void copy_rows_reversed(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
