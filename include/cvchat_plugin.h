// Host interface of libcvchat-lib.so: the entry points a Unity host calls
// and the data it may read or write through exported symbols.
#pragma once

#include <EGL/egl.h>
#include <pthread.h>
#include <stdint.h>

#define CVCHAT_EXPORT __attribute__((visibility("default")))

// The whole plugin state. A plain record: every field is used directly.
// Every field has its initial value where it is declared, and the
// constructor is constexpr, so that `plugin` is constant-initialised: no
// code runs at load and no other library's constructor can observe it
// half-built. The destructor is trivial, so nothing runs at unload either.
class UnityPlugin {
 public:
  constexpr UnityPlugin() = default;
  ~UnityPlugin() = default;

  int32_t width = 1280;
  int32_t height = 720;
  uint8_t* image_buffer = nullptr;
  pthread_t capture_thread = {};
  int32_t reserved = 0;
  void* texturePtr = nullptr;  // guarded by mutex
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  bool exit_requested = false;  // guarded by mutex
  EGLDisplay egl_display = nullptr;
  EGLSurface egl_surface = nullptr;
  EGLContext egl_context = nullptr;
};

// Signature of a Unity rendering-event callback.
typedef void (*CvchatRenderingEvent)(int32_t event_id);

extern "C" {
CVCHAT_EXPORT extern UnityPlugin plugin;

// Captures happen only on passes where frame_index % 300 == 0. The host
// writes it; the plugin only reads it, with a relaxed atomic load.
CVCHAT_EXPORT extern uint64_t frame_index;

CVCHAT_EXPORT CvchatRenderingEvent InitCaptureCtx();
CVCHAT_EXPORT void SetCaptureTexture(void* texture);
CVCHAT_EXPORT void ExitCapture();
}

// Exported under its C++ name (_Z19exit_capture_threadv).
CVCHAT_EXPORT void exit_capture_thread();
