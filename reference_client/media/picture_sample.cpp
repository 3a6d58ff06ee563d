/*
 * Comparing and keeping walk the rows through the same helper, so the packed sample lines up row
 * for row with a picture of equal size.
 */
#include "media/picture_sample.h"

#include <string.h>

namespace {

// The row numbers sampled: every kSampleStride-th from 0, and the last.
template <typename Visit>
void for_each_sampled_row(int32_t height, Visit visit) {
  int32_t row = 0;
  for (; row < height; row += kSampleStride) visit(row);
  // Height 40 gives rows 0, 16, 32 and then 39 here; height 33 ends on row 32 above, which is not
  // visited twice.
  if ((height - 1) % kSampleStride != 0) visit(height - 1);
}

}  // namespace

bool picture_differs(const PictureSample& sample, const uint8_t* rgba, int32_t width, int32_t height) {
  // Checked before the walk, which reads as many kept bytes as this size needs.
  if (sample.rows.empty() || sample.width != width || sample.height != height) return true;
  const size_t stride = static_cast<size_t>(width) * 4u;
  const uint8_t* kept = sample.rows.data();
  bool differs = false;
  for_each_sampled_row(height, [&](int32_t row) {
    if (!differs) differs = memcmp(kept, rgba + static_cast<size_t>(row) * stride, stride) != 0;
    kept += stride;
  });
  return differs;
}

void picture_keep(PictureSample* sample, const uint8_t* rgba, int32_t width, int32_t height) {
  const size_t stride = static_cast<size_t>(width) * 4u;
  size_t count = 0;
  // Counted first, since a resize after taking the pointer could move the rows.
  for_each_sampled_row(height, [&](int32_t) { ++count; });
  sample->rows.resize(count * stride);
  sample->width = width;
  sample->height = height;
  uint8_t* kept = sample->rows.data();
  for_each_sampled_row(height, [&](int32_t row) {
    memcpy(kept, rgba + static_cast<size_t>(row) * stride, stride);
    kept += stride;
  });
}

void picture_forget(PictureSample* sample) {
  sample->rows.clear();
  sample->width = sample->height = 0;
}
