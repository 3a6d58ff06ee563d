#include "fault_injection.h"

#include <GLES3/gl3.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "cvchat_plugin.h"

namespace {

using faults::Fn;

thread_local bool t_host_thread = false;
thread_local EGLint t_pending_error = EGL_SUCCESS;

std::atomic<int> g_armed[static_cast<int>(Fn::kCount)];
std::atomic<int> g_calls[static_cast<int>(Fn::kCount)];
std::atomic<int> g_contexts{0}, g_surfaces{0}, g_framebuffers{0};
std::atomic<EGLint> g_pbuffer_error{EGL_BAD_ALLOC};
std::atomic<bool> g_no_match{false};
std::atomic<size_t> g_malloc_size{0};
std::atomic<int> g_malloc_times{0};
std::atomic<uint64_t> g_passes{0};

// Counts the call; true when it is to fail. Thread calls are faulted on
// any thread: only the plugin reaches these wrappers (the harness's threads
// come from libstdc++, which is not relinked), and it creates its thread on
// the host's render thread.
bool hit(Fn fn, bool any_thread = false) {
  if (t_host_thread && !any_thread) return false;
  const int i = static_cast<int>(fn);
  g_calls[i].fetch_add(1);
  int armed = g_armed[i].load();
  while (armed > 0) {
    if (g_armed[i].compare_exchange_weak(armed, armed - 1)) return true;
  }
  return false;
}

}  // namespace

namespace faults {
void arm(Fn fn, int times) { g_armed[static_cast<int>(fn)].store(times); }
void set_pbuffer_error(EGLint code) { g_pbuffer_error.store(code); }
void arm_choose_config_no_match() { g_no_match.store(true); }
void arm_malloc_size(size_t size, int times) {
  g_malloc_size.store(size);
  g_malloc_times.store(times);
}
void reset() {
  for (auto& a : g_armed) a.store(0);
  for (auto& c : g_calls) c.store(0);
  g_contexts = 0;
  g_surfaces = 0;
  g_framebuffers = 0;
  g_pbuffer_error = EGL_BAD_ALLOC;
  g_no_match = false;
  g_malloc_size = 0;
  g_malloc_times = 0;
  g_passes = 0;
}
void mark_host_thread() { t_host_thread = true; }
void set_host_thread(bool host) { t_host_thread = host; }
int calls(Fn fn) { return g_calls[static_cast<int>(fn)].load(); }
int live_egl_contexts() { return g_contexts.load(); }
int live_egl_surfaces() { return g_surfaces.load(); }
int live_framebuffers() { return g_framebuffers.load(); }
uint64_t capture_passes() { return g_passes.load(); }
bool wait_passes(uint64_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (g_passes.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}
}  // namespace faults

extern "C" {

void* __real_malloc(size_t size);
void* __wrap_malloc(size_t size) {
  if (size != 0 && size == g_malloc_size.load()) {
    int times = g_malloc_times.load();
    while (times > 0) {
      if (g_malloc_times.compare_exchange_weak(times, times - 1)) {
        errno = ENOMEM;
        return nullptr;
      }
    }
  }
  return __real_malloc(size);
}

void* __real_dlopen(const char* file, int mode);
void* __wrap_dlopen(const char* file, int mode) {
  hit(Fn::kDlopen);
  return __real_dlopen(file, mode);
}

int __real_pthread_attr_init(pthread_attr_t* attr);
int __wrap_pthread_attr_init(pthread_attr_t* attr) {
  if (hit(Fn::kPthreadAttrInit, true)) return ENOMEM;
  return __real_pthread_attr_init(attr);
}

int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (hit(Fn::kPthreadCreate, true)) return EAGAIN;
  return __real_pthread_create(thread, attr, start, arg);
}

int __real_pthread_join(pthread_t thread, void** result);
int __wrap_pthread_join(pthread_t thread, void** result) {
  hit(Fn::kPthreadJoin, true);
  return __real_pthread_join(thread, result);
}

int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (mutex == &plugin.mutex && !t_host_thread) g_passes.fetch_add(1, std::memory_order_relaxed);
  return __real_pthread_mutex_lock(mutex);
}

EGLDisplay __real_eglGetDisplay(EGLNativeDisplayType id);
EGLDisplay __wrap_eglGetDisplay(EGLNativeDisplayType id) {
  if (hit(Fn::kEglGetDisplay)) return EGL_NO_DISPLAY;
  return __real_eglGetDisplay(id);
}

EGLBoolean __real_eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor);
EGLBoolean __wrap_eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor) {
  if (hit(Fn::kEglInitialize)) return EGL_FALSE;
  return __real_eglInitialize(dpy, major, minor);
}

EGLBoolean __real_eglChooseConfig(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
EGLBoolean __wrap_eglChooseConfig(EGLDisplay dpy, const EGLint* attribs, EGLConfig* configs,
                                  EGLint size, EGLint* count) {
  if (hit(Fn::kEglChooseConfig)) return EGL_FALSE;
  if (!t_host_thread && g_no_match.exchange(false)) {
    if (count) *count = 0;
    return EGL_TRUE;
  }
  return __real_eglChooseConfig(dpy, attribs, configs, size, count);
}

EGLSurface __real_eglCreatePbufferSurface(EGLDisplay, EGLConfig, const EGLint*);
EGLSurface __wrap_eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint* attribs) {
  if (hit(Fn::kEglCreatePbufferSurface)) {
    t_pending_error = g_pbuffer_error.load();
    return EGL_NO_SURFACE;
  }
  EGLSurface s = __real_eglCreatePbufferSurface(dpy, config, attribs);
  if (s != EGL_NO_SURFACE && !t_host_thread) g_surfaces++;
  return s;
}

EGLint __real_eglGetError(void);
EGLint __wrap_eglGetError(void) {
  if (t_pending_error != EGL_SUCCESS) {
    const EGLint e = t_pending_error;
    t_pending_error = EGL_SUCCESS;
    __real_eglGetError();  // clear whatever the real call left behind
    return e;
  }
  return __real_eglGetError();
}

EGLContext __real_eglCreateContext(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
EGLContext __wrap_eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext share, const EGLint* attribs) {
  if (hit(Fn::kEglCreateContext)) return EGL_NO_CONTEXT;
  EGLContext c = __real_eglCreateContext(dpy, config, share, attribs);
  if (c != EGL_NO_CONTEXT && !t_host_thread) g_contexts++;
  return c;
}

EGLBoolean __real_eglMakeCurrent(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
EGLBoolean __wrap_eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx) {
  if (hit(Fn::kEglMakeCurrent)) return EGL_FALSE;
  return __real_eglMakeCurrent(dpy, draw, read, ctx);
}

EGLBoolean __real_eglDestroyContext(EGLDisplay, EGLContext);
EGLBoolean __wrap_eglDestroyContext(EGLDisplay dpy, EGLContext ctx) {
  hit(Fn::kEglDestroyContext);
  EGLBoolean ok = __real_eglDestroyContext(dpy, ctx);
  if (ok && !t_host_thread) g_contexts--;
  return ok;
}

EGLBoolean __real_eglDestroySurface(EGLDisplay, EGLSurface);
EGLBoolean __wrap_eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
  hit(Fn::kEglDestroySurface);
  EGLBoolean ok = __real_eglDestroySurface(dpy, surface);
  if (ok && !t_host_thread) g_surfaces--;
  return ok;
}

EGLBoolean __real_eglReleaseThread(void);
EGLBoolean __wrap_eglReleaseThread(void) {
  hit(Fn::kEglReleaseThread);
  return __real_eglReleaseThread();
}

EGLBoolean __real_eglTerminate(EGLDisplay);
EGLBoolean __wrap_eglTerminate(EGLDisplay dpy) {
  hit(Fn::kEglTerminate);
  return __real_eglTerminate(dpy);
}

EGLContext __real_eglGetCurrentContext(void);
EGLContext __wrap_eglGetCurrentContext(void) {
  hit(Fn::kEglGetCurrentContext);
  return __real_eglGetCurrentContext();
}

EGLSurface __real_eglGetCurrentSurface(EGLint which);
EGLSurface __wrap_eglGetCurrentSurface(EGLint which) {
  hit(Fn::kEglGetCurrentSurface);
  return __real_eglGetCurrentSurface(which);
}

EGLDisplay __real_eglGetCurrentDisplay(void);
EGLDisplay __wrap_eglGetCurrentDisplay(void) {
  hit(Fn::kEglGetCurrentDisplay);
  return __real_eglGetCurrentDisplay();
}

void __real_glGenFramebuffers(GLsizei n, GLuint* ids);
void __wrap_glGenFramebuffers(GLsizei n, GLuint* ids) {
  hit(Fn::kGlGenFramebuffers);
  __real_glGenFramebuffers(n, ids);
  if (!t_host_thread) g_framebuffers += n;
}

void __real_glDeleteFramebuffers(GLsizei n, const GLuint* ids);
void __wrap_glDeleteFramebuffers(GLsizei n, const GLuint* ids) {
  hit(Fn::kGlDeleteFramebuffers);
  __real_glDeleteFramebuffers(n, ids);
  if (!t_host_thread) g_framebuffers -= n;
}

}  // extern "C"

extern "C" void cvchat_test_mark_host_thread() { faults::mark_host_thread(); }
