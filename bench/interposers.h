// Counters kept by functions that the benchmark binary interposes on the
// whole process: the heap allocators, glGenFramebuffers, glReadPixels,
// pthread_mutex_lock and the reference client's gst_app_src_push_buffer.
// The plugin, loaded as the real shared library, binds to these
// definitions because the executable comes first in the global symbol
// scope; each forwards to the next definition (libc, libGLESv2, libgstapp).
#pragma once

#include <pthread.h>
#include <stdint.h>

namespace counters {

// Marks the calling thread as the plugin's capture thread. The counting
// client's push_frame calls it, so a thread is known to be the capture
// thread from its first frame on.
void mark_capture_thread();
// The read-back reference loop's thread, counted the same way.
void mark_reference_thread();

// Finds libcvchat-lib.so's code among the loaded objects: allocations
// called from inside it are the plugin's own, the rest on its thread come
// from the GL driver, libc or the client. False when it is not loaded.
bool locate_plugin_code();

// A slowdown of the capture thread, for showing that a comparison of runs
// catches one: "none", "wait-<N>us" (a busy wait after each read-back) or
// "second-read" (each read-back done twice). False for anything else.
bool set_slowdown(const char* spec);

// malloc, calloc, realloc and the aligned allocators called on the marked
// capture thread: all of them, and those called from the plugin's code.
uint64_t capture_thread_allocations();
uint64_t capture_thread_plugin_allocations();
uint64_t reference_thread_allocations();
// Allocations called from the plugin's code on any thread.
uint64_t plugin_allocations_anywhere();
// glGenFramebuffers calls (names asked for, summed over n) on any thread.
uint64_t framebuffers_generated();
// pthread_mutex_lock calls on the capture thread for the one mutex given
// to watch_mutex: one per pass of the capture loop.
void watch_mutex(pthread_mutex_t* mutex);
uint64_t capture_thread_watched_locks();
// CLOCK_MONOTONIC ns of the last lock of that mutex on any other thread
// (ExitCapture's stop request, SetCaptureTexture).
int64_t last_host_watched_lock_ns();
// Frames the reference client handed to its appsrc, any thread.
uint64_t app_src_pushes();

}  // namespace counters
