// Linked into the test build of the plugin library only. Its calls go to
// the __wrap_ functions of the fault layer, which the test executable that
// loads it defines and exports; the loader binds them there, ahead of these
// weak stand-ins. The stand-ins exist so that the link finds every
// __wrap_ symbol defined (libgcc would otherwise supply its own
// __wrap_pthread_create), and they abort when no fault layer took over.
#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void no_fault_layer(const char* symbol) {
  fprintf(stderr, "the plugin's test build was loaded without the fault layer (%s)\n", symbol);
  abort();
}
}  // namespace

// The list names every parameter; the stand-ins use none.
#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {
#define WRAP(id, symbol, result, parameters, arguments, failure, threads) \
  __attribute__((weak, visibility("default"))) result __wrap_##symbol parameters { no_fault_layer(#symbol); }
#define WRAP_BY_HAND(id, symbol, result, parameters, failure, threads) \
  __attribute__((weak, visibility("default"))) result __wrap_##symbol parameters { no_fault_layer(#symbol); }
#include "wrapped_calls.def"
#undef WRAP
#undef WRAP_BY_HAND
}
