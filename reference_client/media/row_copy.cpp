#include "media/row_copy.h"

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Streaming stores write the frame past the caches: a frame is far larger
// than this core's cache, and a cached store first reads each destination
// line in, which costs as much again as the copy. The pipeline's next
// reader is another thread, so nothing is lost by not keeping it here.
void copy_row(uint8_t* dst, const uint8_t* src, size_t bytes) {
  const size_t head = (16u - (reinterpret_cast<uintptr_t>(dst) & 15u)) & 15u;
  if (bytes < head + 64u) {
    memcpy(dst, src, bytes);
    return;
  }
  memcpy(dst, src, head);
  dst += head;
  src += head;
  bytes -= head;
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  const __m128i* in = reinterpret_cast<const __m128i*>(src);
  const size_t blocks = bytes / 64u;
  for (size_t i = 0; i < blocks; ++i, out += 4, in += 4) {
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  const size_t done = blocks * 64u;
  memcpy(dst + done, src + done, bytes - done);
}
void end_copy() {
  // Streaming stores are weakly ordered: fence them before the buffer is
  // handed to another thread.
  _mm_sfence();
}
#else
void copy_row(uint8_t* dst, const uint8_t* src, size_t bytes) { memcpy(dst, src, bytes); }
void end_copy() {}
#endif

}  // namespace

void copy_rows_reversed(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
  const size_t stride = static_cast<size_t>(width) * 4u;
  for (int32_t row = 0; row < height; ++row) {
    copy_row(dst + static_cast<size_t>(height - 1 - row) * stride, src + static_cast<size_t>(row) * stride,
             stride);
  }
  end_copy();
}
