// Preloaded into the row that plays a failed start: the plugin's capture
// buffer (1280 x 960 RGBA, exactly this size) cannot be allocated. Every
// other allocation goes to the C library's own malloc.
#include <stddef.h>

extern "C" void* __libc_malloc(size_t size);

extern "C" __attribute__((visibility("default"))) void* malloc(size_t size) {
  constexpr size_t kCaptureBufferBytes = 1280u * 960u * 4u;
  if (size == kCaptureBufferBytes) return nullptr;
  return __libc_malloc(size);
}
