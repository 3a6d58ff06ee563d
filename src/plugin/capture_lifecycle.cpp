// Starting and stopping the capture thread: the rendering event and the
// stop path, and the private record of whether a thread awaits its join.
#include "client_internal.h"
#include "log.h"
#include "plugin_internal.h"

namespace {

// The flags below are plain bools of two kinds. Those marked "atomic" are
// read and written only through the __atomic builtins, as the exported
// frame_index is; the others only under lifecycle_mutex.

// Atomic, acquire / release. Set after a successful pthread_create,
// cleared after the join. Atomic because tests and the destructor read it
// without the lifecycle lock.
bool capture_started = false;

// Under lifecycle_mutex. Set when a rendering event has been ignored for
// the running capture, so that a host issuing the event every frame gets
// one line, not thousands.
bool ignored_event_logged = false;

// Serialises a start (the rendering event) against whole stops (request,
// join and the two releases), and stops against each other. The event and
// a stop run on different host threads with nothing ordering them: without
// it, a stop could be lost to the event clearing the request, or free the
// buffer that the thread being started reads into. Never held together
// with plugin.mutex, and never taken on the capture thread, which a stop
// holding it may be joining.
pthread_mutex_t lifecycle_mutex = PTHREAD_MUTEX_INITIALIZER;

// The running capture thread, as that thread itself recorded it: a stop
// made there (by the client, from one of its callbacks) must not join the
// thread it runs on. plugin.capture_thread cannot serve, since
// pthread_create may store it only after the new thread has begun. The
// thread sets the flag as its first act and clears it as its last, so a
// set flag always names a thread that has not ended, whose handle no
// other thread can have. Both atomic: capture_self relaxed, published by
// the release store of capture_self_valid.
pthread_t capture_self;
bool capture_self_valid = false;

bool on_capture_thread() {
  return __atomic_load_n(&capture_self_valid, __ATOMIC_ACQUIRE) &&
         pthread_equal(__atomic_load_n(&capture_self, __ATOMIC_RELAXED), pthread_self());
}

void request_stop() {
  pthread_mutex_lock(&plugin.mutex);
  plugin.exit_requested = true;
  pthread_mutex_unlock(&plugin.mutex);
}

}  // namespace

bool capture_thread_is_started() { return __atomic_load_n(&capture_started, __ATOMIC_ACQUIRE); }

void enter_capture_thread() {
  __atomic_store_n(&capture_self, pthread_self(), __ATOMIC_RELAXED);
  __atomic_store_n(&capture_self_valid, true, __ATOMIC_RELEASE);
}

void leave_capture_thread() { __atomic_store_n(&capture_self_valid, false, __ATOMIC_RELEASE); }

void initEglCtx(int32_t /*event_id*/) {
  pthread_mutex_lock(&lifecycle_mutex);
  // A capture that was started and not yet joined owns the buffer and the
  // thread handle: leave it untouched rather than free what it reads into.
  if (capture_thread_is_started()) {
    if (!ignored_event_logged) {
      ignored_event_logged = true;
      LOGD("%s: capture thread already running, event ignored", "initEglCtx");
    }
    pthread_mutex_unlock(&lifecycle_mutex);
    return;
  }

  plugin.egl_display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  plugin.egl_context = eglGetCurrentContext();
  plugin.egl_surface = eglGetCurrentSurface(EGL_DRAW);
  plugin.width = 1280;
  plugin.height = 960;
  LOGD("%s: egl width = %d, height = %d", "initEglCtx", plugin.width, plugin.height);

  // Without a buffer there is nothing to read into: start no thread.
  if (apply_image_buffer(plugin.width, plugin.height)) {
    // A stop leaves the flag set; clear it so that this start captures.
    // Under the lifecycle lock, so no stop's request falls in between.
    pthread_mutex_lock(&plugin.mutex);
    plugin.exit_requested = false;
    pthread_mutex_unlock(&plugin.mutex);

    pin_library();
    start_capture_thread();
  }
  pthread_mutex_unlock(&lifecycle_mutex);
}

void start_capture_thread() {
  pthread_attr_t attr;
  const bool attr_ready = pthread_attr_init(&attr) == 0;
  if (!attr_ready) {
    LOGE("%s: Failed to initialize thread attributes", "start_capture_thread");
  }
  // The attributes are left at their defaults: a joinable thread with the
  // platform's stack and scheduling.
  const int created =
      pthread_create(&plugin.capture_thread, attr_ready ? &attr : nullptr, capture_thread_main, nullptr);
  if (created != 0) {
    // "warp thread" is the line's fixed wording (see log.h).
    LOGE("%s: Failed to create warp thread", "start_capture_thread");
  } else {
    ignored_event_logged = false;
    __atomic_store_n(&capture_started, true, __ATOMIC_RELEASE);
  }
  if (attr_ready) pthread_attr_destroy(&attr);
}

void exit_capture_thread() {
  LOGD("%s start", "exit_capture_thread");

  if (on_capture_thread()) {
    // Called by the client from the capture thread itself: the loop ends
    // after this pass and the thread tears down on its own; the next stop
    // from another thread joins it and releases what it used. The buffer
    // and the record stay, since the caller may still be using both.
    request_stop();
    LOGD("%s exit", "exit_capture_thread");
    return;
  }

  pthread_mutex_lock(&lifecycle_mutex);
  request_stop();
  // Only a thread that was started and not yet joined is joined; with none
  // (no event yet, a failed creation, a second stop) the releases still run.
  if (capture_thread_is_started()) {
    pthread_join(plugin.capture_thread, nullptr);
    __atomic_store_n(&capture_started, false, __ATOMIC_RELEASE);
  }
  release_client_callback();
  release_image_buffer();
  pthread_mutex_unlock(&lifecycle_mutex);

  LOGD("%s exit", "exit_capture_thread");
}

// Once a capture has started the library is never unloaded (see
// library_pin.cpp), so this runs with a capture thread only as the process
// exits, after the loader has let go of its lock: the capture is stopped
// as ExitCapture would, rather than left running while the libraries it
// uses are finalised.
__attribute__((destructor)) static void stop_capture_at_exit() {
  if (capture_thread_is_started()) exit_capture_thread();
}
