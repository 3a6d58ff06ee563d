// The reference client behind one of the benchmark's proxy libraries: opened
// by the full path in an environment variable, created with the plugin's
// callbacks, and destroyed and closed again.
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "corvane_webrtc_client.h"

struct RealClient {
  void* library = nullptr;
  void* client = nullptr;
};

// The client's complete frame table, or null (and nothing left open) when
// the library cannot be opened or gives no usable client.
inline const FrameSinkOps* real_client_open(RealClient* real, const char* path_variable, const char* who,
                                            ClientCallbacks* callbacks) {
  const char* path = getenv(path_variable);
  if (path == nullptr) return nullptr;
  real->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (real->library == nullptr) {
    fprintf(stderr, "%s: %s\n", who, dlerror());
    return nullptr;
  }
  auto create = reinterpret_cast<CorvaneCreateClientFn>(dlsym(real->library, CORVANE_CREATE_SYMBOL));
  real->client = create != nullptr ? create(callbacks) : nullptr;
  const CorvaneClientObject* object = static_cast<const CorvaneClientObject*>(real->client);
  const FrameSinkOps* ops = object != nullptr ? object->frame_sink_ops : nullptr;
  if (ops == nullptr || ops->set_frame_size == nullptr || ops->push_frame == nullptr) {
    dlclose(real->library);
    *real = RealClient{};
    return nullptr;
  }
  return ops;
}

inline void real_client_close(RealClient* real) {
  if (real->library == nullptr) return;
  auto destroy = reinterpret_cast<CorvaneDestroyClientFn>(dlsym(real->library, CORVANE_DESTROY_SYMBOL));
  if (destroy != nullptr) destroy(real->client);
  dlclose(real->library);
  *real = RealClient{};
}
