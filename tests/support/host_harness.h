// Plays the Unity host: a render thread with its own EGL context on the
// default (surfaceless) display, textures whose pixels encode their own
// coordinates, and the rendering event fired on that thread.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Sets EGL_PLATFORM=surfaceless unless the caller chose a platform: Mesa's
// default platform needs an X server. Call before the first EGL call.
void use_surfaceless_egl();

// The RGBA value the pattern texture holds at (x, y), row 0 first.
inline uint32_t pattern_pixel(int x, int y, uint8_t seed) {
  const uint32_t r = static_cast<uint32_t>(x) & 0xFF;
  const uint32_t g = static_cast<uint32_t>(y) & 0xFF;
  const uint32_t b = ((static_cast<uint32_t>(x) >> 8) & 0xF) | (((static_cast<uint32_t>(y) >> 8) & 0xF) << 4);
  return r | (g << 8) | (b << 16) | (static_cast<uint32_t>(seed) << 24);
}

// Index of the first pixel of an RGBA frame that differs from the pattern,
// or -1 when the whole frame matches.
long first_pattern_mismatch(const std::vector<uint8_t>& frame, int width, int height, uint8_t seed);

class HostHarness {
 public:
  // with_context=false gives a render thread with nothing current.
  explicit HostHarness(bool with_context = true);
  ~HostHarness();
  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  // Runs fn on the render thread and waits for it.
  void run(const std::function<void()>& fn);

  // A width x height RGBA8 texture filled with pattern_pixel(.., seed),
  // uploaded and finished, so a shared context sees its content.
  GLuint make_pattern_texture(int width, int height, uint8_t seed);
  void delete_texture(GLuint name);

  // Fires the handler returned by InitCaptureCtx on the render thread.
  void fire_event(void (*handler)(int32_t), int32_t event_id = 0);

  EGLContext context() const { return context_; }
  EGLDisplay display() const { return display_; }

 private:
  void loop();
  void setup_egl();
  void teardown_egl();

  bool with_context_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::thread thread_;
};
