#include "media/row_copy.h"

#include <string.h>

void copy_rows_reversed(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
  const size_t stride = static_cast<size_t>(width) * 4u;
  for (int32_t row = 0; row < height; ++row) {
    memcpy(dst + static_cast<size_t>(height - 1 - row) * stride, src + static_cast<size_t>(row) * stride,
           stride);
  }
}
