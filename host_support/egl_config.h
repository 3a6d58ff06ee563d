// The one EGL config the host-side programs ask for (the test host, the
// demo host and the benchmark): GLES 3 renderable, pbuffer-capable, 8 bits
// per colour channel and alpha. The plugin keeps its own list
// (src/plugin/offscreen_egl.cpp).
#pragma once

#include <EGL/egl.h>

// The first such config of display, with at least stencil_bits of
// stencil; null when there is none.
EGLConfig choose_host_config(EGLDisplay display, EGLint stencil_bits = 0);
