// Link-time interposition (ld --wrap) of the platform calls the plugin
// makes, for faults that real Mesa, libc and the loader cannot be made to
// show. Every wrapper forwards to the real function unless a fault is armed.
//
// EGL and GL calls made on threads marked as host threads (the harness's
// render thread, and the test's own thread where it asks) are never faulted
// and not counted, so those counts describe the plugin's capture thread and
// direct calls from plain worker threads. Thread calls are counted and
// faulted on every thread, and allocation faults match on size on every
// thread, because the plugin makes both on the host's render thread.
#pragma once

#include <EGL/egl.h>
#include <stddef.h>
#include <stdint.h>

#include <chrono>

namespace faults {

enum class Fn {
  kDlopen,
  kPthreadAttrInit,
  kPthreadCreate,
  kPthreadJoin,
  kEglGetDisplay,
  kEglInitialize,
  kEglChooseConfig,
  kEglCreatePbufferSurface,
  kEglCreateContext,
  kEglMakeCurrent,
  kEglDestroyContext,
  kEglDestroySurface,
  kEglReleaseThread,
  kEglTerminate,
  kEglGetCurrentContext,
  kEglGetCurrentSurface,
  kEglGetCurrentDisplay,
  kGlGenFramebuffers,
  kGlDeleteFramebuffers,
  kCount
};

// The next `times` calls of fn (on non-host threads) fail.
void arm(Fn fn, int times = 1);
// The error that eglGetError reports after an injected pbuffer failure.
void set_pbuffer_error(EGLint code);
// eglChooseConfig succeeds but matches nothing.
void arm_choose_config_no_match();
// The next `times` allocations of exactly `size` bytes fail, on any thread.
void arm_malloc_size(size_t size, int times = 1);

void reset();
void mark_host_thread();
void set_host_thread(bool host);

int calls(Fn fn);
// Successful creations minus destructions, as seen from non-host threads.
int live_egl_contexts();
int live_egl_surfaces();
int live_framebuffers();

// Passes of the capture loop: locks of plugin.mutex by non-host threads.
uint64_t capture_passes();
bool wait_passes(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace faults
