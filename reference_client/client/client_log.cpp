#include "client/client_log.h"

GST_DEBUG_CATEGORY(corvane_debug);

void client_log_init() {
  if (corvane_debug == nullptr) {
    GST_DEBUG_CATEGORY_INIT(corvane_debug, "corvanewebrtc", 0, "cvchat reference WebRTC client");
  }
}
