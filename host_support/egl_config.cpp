/*
 * Asks EGL for one 8-bit RGBA pbuffer config for GLES 3; the sizes, stencil_bits included, are
 * minimums.
 */
#include "egl_config.h"

EGLConfig choose_host_config(EGLDisplay display, EGLint stencil_bits) {
  // Attribute lists read as name, value pairs.
  // clang-format off
  const EGLint attribs[] = {
      EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
      EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT,
      EGL_RED_SIZE,        8,
      EGL_GREEN_SIZE,      8,
      EGL_BLUE_SIZE,       8,
      EGL_ALPHA_SIZE,      8,
      EGL_STENCIL_SIZE,    stencil_bits,
      EGL_NONE,
  };
  // clang-format on
  EGLConfig config = nullptr;
  EGLint count = 0;
  // The call also succeeds when nothing matches, with count at 0.
  if (!eglChooseConfig(display, attribs, &config, 1, &count) || count != 1) return nullptr;
  return config;
}
