// The capture thread's own EGL context: a pbuffer-backed context on the
// default display that shares objects with the host's context, so that the
// host's texture names are valid here.
#include "log.h"
#include "plugin_internal.h"

namespace {

// What init_egl created, kept for release_egl. Only the capture thread
// touches it, and captures never overlap (the next starts after the join).
struct OffscreenEgl {
  EGLDisplay display;
  EGLSurface surface;
  EGLContext context;
  bool current;
  // The thread's EGL state was ours from the start (nothing was current),
  // so it is ours to release with eglReleaseThread.
  bool owns_thread_state;
};
const OffscreenEgl kNoOffscreen = {EGL_NO_DISPLAY, EGL_NO_SURFACE, EGL_NO_CONTEXT, false, false};
OffscreenEgl offscreen = kNoOffscreen;

// Attribute lists read as name, value pairs.
// clang-format off
const EGLint kConfigAttribs[] = {
    EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT_KHR,
    EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT,
    EGL_RED_SIZE,        8,
    EGL_GREEN_SIZE,      8,
    EGL_BLUE_SIZE,       8,
    EGL_ALPHA_SIZE,      8,
    EGL_STENCIL_SIZE,    8,
    EGL_NONE,
};
// clang-format on

const EGLint kContextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};

void log_pbuffer_error(EGLint error) {
  switch (error) {
    case EGL_BAD_ALLOC: LOGI("%s, EGL_BAD_ALLOC", "init_egl"); break;
    case EGL_BAD_CONFIG: LOGI("%s, EGL_BAD_CONFIG", "init_egl"); break;
    case EGL_BAD_MATCH: LOGI("%s, EGL_BAD_MATCH", "init_egl"); break;
    case EGL_BAD_PARAMETER: LOGI("%s, EGL_BAD_PARAMETER", "init_egl"); break;
    default: break;
  }
}

// Finds the display to work on. A thread with nothing current gets the
// default display, initialised here. A thread that already has a context
// current keeps using that context's display, which EGL guarantees to be
// initialised; without one there is no display to trust, and no EGL call
// is made on a null display.
EGLDisplay acquire_display() {
  if (eglGetCurrentContext() != EGL_NO_CONTEXT || eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE) {
    offscreen.owns_thread_state = false;
    EGLDisplay current = eglGetCurrentDisplay();
    if (current == EGL_NO_DISPLAY) LOGI("%s, Unable get EGL display", "init_egl");
    return current;
  }
  offscreen.owns_thread_state = true;
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) {
    LOGI("%s, Unable get EGL display", "init_egl");
    return EGL_NO_DISPLAY;
  }
  EGLint major = 0;
  EGLint minor = 0;
  const EGLBoolean ret = eglInitialize(display, &major, &minor);
  if (ret == EGL_FALSE) {
    // The missing space is the line's fixed wording (see log.h).
    LOGE("%s,Unable init EGL", "init_egl");
    return EGL_NO_DISPLAY;
  }
  LOGI("%s, init egl ret %d, EGL version %d.%d", "init_egl", ret, major, minor);
  return display;
}

}  // namespace

bool init_egl() {
  offscreen = kNoOffscreen;

  EGLDisplay display = acquire_display();
  if (display == EGL_NO_DISPLAY) {
    release_egl();
    return false;
  }
  offscreen.display = display;

  const EGLint pbuffer_attribs[] = {EGL_WIDTH, plugin.width, EGL_HEIGHT, plugin.height, EGL_NONE};
  LOGI("%s, display = %p", "init_egl", display);

  // The match count is not needed: with no match the config stays null and
  // the surface and context steps report the failure.
  EGLConfig config = nullptr;
  EGLint num_configs = 0;
  if (eglChooseConfig(display, kConfigAttribs, &config, 1, &num_configs) == EGL_FALSE) {
    LOGE("%s, choose EGL config error", "init_egl");
    release_egl();
    return false;
  }

  // A missing pbuffer is not fatal: a surfaceless context can still read
  // from framebuffer objects, if EGL lets it be made current.
  offscreen.surface = eglCreatePbufferSurface(display, config, pbuffer_attribs);
  if (offscreen.surface == EGL_NO_SURFACE) log_pbuffer_error(eglGetError());

  offscreen.context = eglCreateContext(display, config, plugin.egl_context, kContextAttribs);
  if (offscreen.context == EGL_NO_CONTEXT) {
    // "ELG" is the line's fixed wording (see log.h).
    LOGE("%s, create ELG context fail", "init_egl");
    release_egl();
    return false;
  }

  if (eglMakeCurrent(display, offscreen.surface, offscreen.surface, offscreen.context) == EGL_FALSE) {
    LOGE("%s, make EGL current failed", "init_egl");
    release_egl();
    return false;
  }
  offscreen.current = true;

  LOGI("%s, initialize EGL success", "init_egl");
  return true;
}

// Gives back what init_egl made, in the order EGL wants: unbind, destroy
// the context, destroy the surface, drop the thread's EGL state. The
// display is never terminated: it is the host's default display too.
// A thread that had EGL state before init_egl keeps it.
void release_egl() {
  if (offscreen.display != EGL_NO_DISPLAY) {
    if (offscreen.current) {
      eglMakeCurrent(offscreen.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (offscreen.context != EGL_NO_CONTEXT) eglDestroyContext(offscreen.display, offscreen.context);
    if (offscreen.surface != EGL_NO_SURFACE) eglDestroySurface(offscreen.display, offscreen.surface);
  }
  if (offscreen.owns_thread_state) eglReleaseThread();
  offscreen = kNoOffscreen;
}
