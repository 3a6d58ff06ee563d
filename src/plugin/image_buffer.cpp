#include <stdlib.h>

#include "log.h"
#include "plugin_internal.h"

bool apply_image_buffer(int32_t width, int32_t height) {
  release_image_buffer();
  // A non-positive side would wrap to a huge or zero size; refuse it as an
  // allocation that cannot be made. Positive 32-bit sides times 4 fit in
  // 64 bits.
  void* buffer = nullptr;
  if (width > 0 && height > 0) {
    buffer = malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u);
  }
  plugin.image_buffer = static_cast<uint8_t*>(buffer);
  if (plugin.image_buffer == nullptr) {
    LOGE("%s: Apply buffer fail", "apply_image_buffer");
    return false;
  }
  return true;
}

void release_image_buffer() {
  if (plugin.image_buffer != nullptr) {
    free(plugin.image_buffer);
    plugin.image_buffer = nullptr;
  }
}
