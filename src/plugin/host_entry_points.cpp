// The functions the host calls. Thin: the work lives in the lifecycle,
// buffer and capture files.
#include "log.h"
#include "plugin_internal.h"

CvchatRenderingEvent InitCaptureCtx() { return initEglCtx; }

void SetCaptureTexture(void* texture) {
  pthread_mutex_lock(&plugin.mutex);
  plugin.texturePtr = texture;
  // The one line without a function name, newline included: its fixed
  // wording (see log.h).
  LOGD("Set capture texturePtr=%p\n", plugin.texturePtr);
  pthread_mutex_unlock(&plugin.mutex);
}

void ExitCapture() { exit_capture_thread(); }
