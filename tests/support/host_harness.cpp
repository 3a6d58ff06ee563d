/*
 * Runs a render thread that owns an EGL context and executes queued functions one at a time, so
 * tests can make GL calls and fire events as a host would. run is the single way in: it queues a
 * task, wakes loop and blocks until the task is done. The constructor and destructor use it as
 * well, so the context is made current, used and released on the same thread.
 */
#include "host_harness.h"

#include <stdio.h>
#include <stdlib.h>

#include "egl_config.h"
#include "fault_injection_hooks.h"

void use_surfaceless_egl() {
  setenv("EGL_PLATFORM", "surfaceless", 0);
  // llvmpipe starts one rasterizer thread per core in every context; two
  // are plenty for 1280x960 and keep parallel test runs from thrashing.
  setenv("LP_NUM_THREADS", "2", 0);
}

long first_pattern_mismatch(const std::vector<uint8_t>& frame, int width, int height, uint8_t seed) {
  // A frame of the wrong size counts as a mismatch at the first pixel.
  if (frame.size() != static_cast<size_t>(width) * height * 4) return 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Byte offset of the pixel: at width 4, pixel (1, 2) has index 9 and starts at byte 36, and
      // a mismatch there returns 9.
      const size_t i = (static_cast<size_t>(y) * width + x) * 4;
      const uint32_t got =
          frame[i] | (frame[i + 1] << 8) | (frame[i + 2] << 16) | (static_cast<uint32_t>(frame[i + 3]) << 24);
      if (got != pattern_pixel(x, y, seed)) return static_cast<long>(i / 4);
    }
  }
  return -1;
}

HostHarness::HostHarness(bool with_context) : with_context_(with_context) {
  use_surfaceless_egl();
  thread_ = std::thread([this] { loop(); });
  run([this] { setup_egl(); });
}

HostHarness::~HostHarness() {
  // Must come before quit_, while the thread still takes tasks, because the context is current on
  // that thread.
  run([this] { teardown_egl(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HostHarness::loop() {
  mark_host_thread_hook();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
      // Reached with an empty queue only on quitting, so tasks queued earlier still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Called without the lock, so other threads can queue work meanwhile.
    task();
  }
}

// Must not be called from the render thread: it would wait for a task that only this same thread
// can run.
void HostHarness::run(const std::function<void()>& fn) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back([&] {
      fn();
      // Holding the lock through the notify keeps the caller from returning and destroying done_cv
      // while it is still in use.
      std::lock_guard<std::mutex> l(done_mutex);
      done = true;
      done_cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock<std::mutex> lock(done_mutex);
  // The predicate covers a task that finished before the wait began.
  done_cv.wait(lock, [&] { return done; });
}

void HostHarness::setup_egl() {
  if (!with_context_) return;
  display_ = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
    fprintf(stderr, "harness: no EGL display\n");
    abort();
  }
  const EGLConfig config = choose_host_config(display_);
  if (config == nullptr) {
    fprintf(stderr, "harness: no GLES3 pbuffer config\n");
    abort();
  }
  const EGLint pbuffer_attribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  surface_ = eglCreatePbufferSurface(display_, config, pbuffer_attribs);
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
  context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attribs);
  if (surface_ == EGL_NO_SURFACE || context_ == EGL_NO_CONTEXT ||
      !eglMakeCurrent(display_, surface_, surface_, context_)) {
    fprintf(stderr, "harness: cannot make the host context current\n");
    abort();
  }
}

void HostHarness::teardown_egl() {
  if (!with_context_) return;
  // Released first, because EGL puts off destroying a context or surface that is still current.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
  eglDestroySurface(display_, surface_);
  eglReleaseThread();
  // The display is left initialised: terminating it under a plugin that may
  // still hold a context on it is what a real host must never do either.
}

GLuint HostHarness::make_pattern_texture(int width, int height, uint8_t seed) {
  GLuint name = 0;
  run([&] {
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = pattern_pixel(x, y, seed);
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Immutable storage with a single level makes the texture complete without mipmaps.
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glFinish();
  });
  return name;
}

void HostHarness::delete_texture(GLuint name) {
  run([&] {
    glDeleteTextures(1, &name);
    glFinish();
  });
}

void HostHarness::fire_event(void (*handler)(int32_t), int32_t event_id) {
  run([&] { handler(event_id); });
}
