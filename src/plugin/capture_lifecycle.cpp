// Starting and stopping the capture thread: the rendering event and the
// stop path, and the private record of whether a thread awaits its join.
#include "client_internal.h"
#include "log.h"
#include "plugin_internal.h"

namespace {

// Set after a successful pthread_create, cleared after the join. Atomic
// because the render thread reads it while a host thread may be stopping.
bool capture_started = false;

// Set when a rendering event has been ignored for the running capture, so
// that a host issuing the event every frame gets one line, not thousands.
bool ignored_event_logged = false;

// Set while the library is being unloaded. The loader holds its own lock
// while it runs our destructor, so the capture thread must not call into
// the loader (dlsym, dlclose) then: the destructor, which holds that lock
// and joins the thread, does the client's loader work itself afterwards.
bool unloading = false;

// Serialises whole stops (join and the two releases) when several host
// threads stop at once: the second must not free the buffer while the
// first is still joining. Never held together with plugin.mutex.
pthread_mutex_t stop_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

bool capture_thread_is_started() { return __atomic_load_n(&capture_started, __ATOMIC_ACQUIRE); }

bool capture_unloading() { return __atomic_load_n(&unloading, __ATOMIC_ACQUIRE); }

void initEglCtx(int32_t /*event_id*/) {
  // A capture that was started and not yet joined owns the buffer and the
  // thread handle: leave it untouched rather than free what it reads into.
  if (capture_thread_is_started()) {
    if (!__atomic_exchange_n(&ignored_event_logged, true, __ATOMIC_RELAXED)) {
      LOGD("%s: capture thread already running, event ignored", "initEglCtx");
    }
    return;
  }

  plugin.egl_display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  plugin.egl_context = eglGetCurrentContext();
  plugin.egl_surface = eglGetCurrentSurface(EGL_DRAW);
  plugin.width = 1280;
  plugin.height = 960;
  LOGD("%s: egl width = %d, height = %d", "initEglCtx", plugin.width, plugin.height);

  // Without a buffer there is nothing to read into: start no thread.
  if (!apply_image_buffer(plugin.width, plugin.height)) return;

  // A stop leaves the flag set; clear it so that this start captures.
  pthread_mutex_lock(&plugin.mutex);
  plugin.exit_requested = false;
  pthread_mutex_unlock(&plugin.mutex);

  start_capture_thread();
}

void start_capture_thread() {
  pthread_attr_t attr;
  const bool attr_ready = pthread_attr_init(&attr) == 0;
  if (!attr_ready) {
    LOGE("%s: Failed to initialize thread attributes", "start_capture_thread");
  }
  // The attributes are left at their defaults: a joinable thread with the
  // platform's stack and scheduling.
  if (pthread_create(&plugin.capture_thread, attr_ready ? &attr : nullptr, capture_thread_main,
                     nullptr) != 0) {
    LOGE("%s: Failed to create warp thread", "start_capture_thread");
  } else {
    __atomic_store_n(&ignored_event_logged, false, __ATOMIC_RELAXED);
    __atomic_store_n(&capture_started, true, __ATOMIC_RELEASE);
  }
  if (attr_ready) pthread_attr_destroy(&attr);
}

void exit_capture_thread() {
  LOGD("%s start", "exit_capture_thread");

  pthread_mutex_lock(&plugin.mutex);
  plugin.exit_requested = true;
  pthread_mutex_unlock(&plugin.mutex);

  pthread_mutex_lock(&stop_mutex);
  // Only a thread that was started and not yet joined is joined; with none
  // (no event yet, a failed creation, a second stop) the releases still run.
  if (capture_thread_is_started()) {
    pthread_join(plugin.capture_thread, nullptr);
    __atomic_store_n(&capture_started, false, __ATOMIC_RELEASE);
  }
  release_client_callback();
  release_image_buffer();
  pthread_mutex_unlock(&stop_mutex);

  LOGD("%s exit", "exit_capture_thread");
}

// dlclose of the plugin while a capture runs would unmap the code that the
// capture thread is executing: stop and join it first. The thread leaves
// its client to us (see `unloading`); destroying it here is safe because
// this thread already holds the loader's lock.
__attribute__((destructor)) static void stop_capture_at_unload() {
  if (!capture_thread_is_started()) return;
  __atomic_store_n(&unloading, true, __ATOMIC_RELEASE);
  exit_capture_thread();
  CorvaneWebRTCClient_Destroy(webrtc_client);
  webrtc_client = nullptr;
  __atomic_store_n(&unloading, false, __ATOMIC_RELEASE);
}
