// Tells a new picture from a repeat of the last one taken, cheaply: a
// capture loop hands over the same picture many times between two
// rendered frames, and only its first arrival is worth encoding.
// Compares every kSampleStride-th row (and the last) with the rows kept
// from the picture last taken; a change that touches none of them is
// missed until the next periodic take.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

constexpr int32_t kSampleStride = 16;

struct PictureSample {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rows;  // the sampled rows, one after the other
};

// True when rgba (width x height, tightly packed) differs from the sample
// in a sampled row, or has another size, or there is no sample yet.
bool picture_differs(const PictureSample& sample, const uint8_t* rgba, int32_t width, int32_t height);

// Keeps the sampled rows of rgba.
void picture_keep(PictureSample* sample, const uint8_t* rgba, int32_t width, int32_t height);

// Forgets the sample: the next picture counts as new.
void picture_forget(PictureSample* sample);
