// The native half of the stand-in UnityEngine: Unity's render thread, with
// an EGL context of its own current on the default display. It runs the
// cameras' rendering and the plugin events that the scripts issue, one
// after the other in the order they were issued, as Unity's render thread
// works through its command queue.
#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "egl_config.h"
#include "frame_colour.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

typedef void (*PluginEvent)(int32_t event_id);

// Everything below the mutex is the render thread's alone.
struct RenderThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool held = false;                        // guarded by mutex
  bool busy = false;                        // guarded by mutex: a task is running
  bool quit = false;                        // guarded by mutex
  int live_textures = 0;                    // guarded by mutex
  std::thread thread;

  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  std::map<GLuint, GLuint> framebuffers;  // texture -> the framebuffer that draws into it
};

RenderThread* render = nullptr;

void loop() {
  std::unique_lock<std::mutex> lock(render->mutex);
  for (;;) {
    render->cv.wait(lock, [] { return render->quit || (!render->held && !render->tasks.empty()); });
    if (render->tasks.empty()) return;
    std::function<void()> task = std::move(render->tasks.front());
    render->tasks.pop_front();
    render->busy = true;
    lock.unlock();
    task();
    lock.lock();
    render->busy = false;
    render->cv.notify_all();
  }
}

void post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(render->mutex);
  render->tasks.push_back(std::move(task));
  render->cv.notify_all();
}

// Waits, with a deadline, until the render thread has nothing left to do.
bool drain(std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::unique_lock<std::mutex> lock(render->mutex);
  return render->cv.wait_for(lock, timeout, [] { return render->tasks.empty() && !render->busy; });
}

void run_sync(std::function<void()> task) {
  post(std::move(task));
  if (!drain()) {
    fprintf(stderr, "engine shim: the render thread is stuck\n");
    abort();
  }
}

bool make_context() {
  render->display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (render->display == EGL_NO_DISPLAY || !eglInitialize(render->display, nullptr, nullptr)) return false;
  const EGLConfig config = choose_host_config(render->display);
  if (config == nullptr) return false;
  const EGLint pbuffer_attribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
  render->surface = eglCreatePbufferSurface(render->display, config, pbuffer_attribs);
  const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
  render->context = eglCreateContext(render->display, config, EGL_NO_CONTEXT, context_attribs);
  return render->surface != EGL_NO_SURFACE && render->context != EGL_NO_CONTEXT &&
         eglMakeCurrent(render->display, render->surface, render->surface, render->context);
}

// Everything made in the context goes with it, as on a device whose app
// went to the background. The display stays initialised: a capture thread
// may still hold a context on it.
void lose_context() {
  if (render->context == EGL_NO_CONTEXT) return;
  for (const auto& entry : render->framebuffers) {
    glDeleteFramebuffers(1, &entry.second);
    glDeleteTextures(1, &entry.first);
  }
  {
    std::lock_guard<std::mutex> lock(render->mutex);
    render->live_textures -= static_cast<int>(render->framebuffers.size());
  }
  render->framebuffers.clear();
  glFinish();
  eglMakeCurrent(render->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(render->display, render->context);
  eglDestroySurface(render->display, render->surface);
  render->context = EGL_NO_CONTEXT;
  render->surface = EGL_NO_SURFACE;
}

}  // namespace

SHIM_EXPORT void shim_hold(int on);

SHIM_EXPORT int shim_start() {
  if (render != nullptr) return 0;
  // Mesa's default platform needs an X server; two rasterizer threads are
  // plenty and keep parallel test runs from thrashing.
  setenv("EGL_PLATFORM", "surfaceless", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  render = new RenderThread();
  render->thread = std::thread(loop);
  bool made = false;
  run_sync([&] { made = make_context(); });
  return made ? 0 : -1;
}

SHIM_EXPORT void shim_stop() {
  if (render == nullptr) return;
  shim_hold(0);
  run_sync([] {
    lose_context();
    eglReleaseThread();
  });
  {
    std::lock_guard<std::mutex> lock(render->mutex);
    render->quit = true;
    render->held = false;
    render->cv.notify_all();
  }
  render->thread.join();
  delete render;
  render = nullptr;
}

// An RGBA8 texture with a framebuffer to draw into it, cleared to the
// colour of frame 0, which no frame renders.
SHIM_EXPORT uint32_t shim_create_texture(int width, int height) {
  GLuint name = 0;
  run_sync([&] {
    if (render->context == EGL_NO_CONTEXT) return;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
    glBindTexture(GL_TEXTURE_2D, 0);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    glViewport(0, 0, width, height);
    float colour[4];
    frame_colour(0, colour);
    glClearColor(colour[0], colour[1], colour[2], colour[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
    render->framebuffers[name] = fbo;
    std::lock_guard<std::mutex> lock(render->mutex);
    ++render->live_textures;
  });
  return name;
}

SHIM_EXPORT void shim_delete_texture(uint32_t name) {
  post([name] {
    auto found = render->framebuffers.find(name);
    if (found == render->framebuffers.end()) return;
    glDeleteFramebuffers(1, &found->second);
    glDeleteTextures(1, &found->first);
    render->framebuffers.erase(found);
    glFinish();
    std::lock_guard<std::mutex> lock(render->mutex);
    --render->live_textures;
  });
}

// A camera rendering frame `frame` into the texture. Finished before the
// next task, so that a shared context reads whole frames.
SHIM_EXPORT void shim_draw(uint32_t name, uint32_t frame) {
  post([name, frame] {
    auto found = render->framebuffers.find(name);
    if (found == render->framebuffers.end()) return;
    glBindFramebuffer(GL_FRAMEBUFFER, found->second);
    float colour[4];
    frame_colour(frame, colour);
    glClearColor(colour[0], colour[1], colour[2], colour[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
  });
}

SHIM_EXPORT void shim_issue_plugin_event(void* callback, int32_t event_id) {
  PluginEvent event = reinterpret_cast<PluginEvent>(callback);
  post([event, event_id] { event(event_id); });
}

SHIM_EXPORT void shim_drain() {
  if (!drain()) {
    fprintf(stderr, "engine shim: the render thread did not drain\n");
    abort();
  }
}

// While held, the render thread starts nothing queued, as a render thread
// that is behind the main thread by a frame or more.
SHIM_EXPORT void shim_hold(int on) {
  std::lock_guard<std::mutex> lock(render->mutex);
  render->held = on != 0;
  render->cv.notify_all();
}

SHIM_EXPORT void shim_lose_context() { post(lose_context); }

SHIM_EXPORT void shim_new_context() {
  bool made = false;
  run_sync([&] { made = render->context != EGL_NO_CONTEXT || make_context(); });
  if (!made) {
    fprintf(stderr, "engine shim: no new EGL context\n");
    abort();
  }
}

SHIM_EXPORT int shim_live_textures() {
  std::lock_guard<std::mutex> lock(render->mutex);
  return render->live_textures;
}
