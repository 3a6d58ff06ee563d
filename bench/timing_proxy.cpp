// A libcorvanewebrtc.so that stands between the plugin and the reference
// client library: it forwards every call and times each push_frame. The
// benchmark loads it by its full path first, so the plugin's bare-name
// dlopen finds it; it opens the reference library by the full path that
// the benchmark gives it.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "corvane_webrtc_client.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((weak)) const char* bench_reference_client_path();
__attribute__((weak)) void bench_on_timed_push(const uint8_t* rgba, int32_t width, int32_t height,
                                               int64_t start_ns, int64_t end_ns, int64_t start_realtime_ns);
}

namespace {

void* real_library = nullptr;
void* real_client = nullptr;
const FrameSinkOps* real_ops = nullptr;

int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_frame_size(int32_t width, int32_t height) { real_ops->set_frame_size(width, height); }

void push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  const int64_t realtime = clock_ns(CLOCK_REALTIME);
  const int64_t start = clock_ns(CLOCK_MONOTONIC);
  real_ops->push_frame(rgba, width, height);
  const int64_t end = clock_ns(CLOCK_MONOTONIC);
  if (bench_on_timed_push) bench_on_timed_push(rgba, width, height, start, end, realtime);
}

const FrameSinkOps kOps = {set_frame_size, push_frame};
CorvaneClientObject proxy = {nullptr, &kOps};

}  // namespace

EXPORT void* createCorvaneWebRTCClient(ClientCallbacks* callbacks) {
  const char* path = bench_reference_client_path ? bench_reference_client_path() : nullptr;
  if (path == nullptr) return nullptr;
  real_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (real_library == nullptr) {
    fprintf(stderr, "timing proxy: %s\n", dlerror());
    return nullptr;
  }
  auto create = reinterpret_cast<CorvaneCreateClientFn>(dlsym(real_library, CORVANE_CREATE_SYMBOL));
  real_client = create != nullptr ? create(callbacks) : nullptr;
  const CorvaneClientObject* object = static_cast<const CorvaneClientObject*>(real_client);
  real_ops = object != nullptr ? object->frame_sink_ops : nullptr;
  if (real_ops == nullptr || real_ops->set_frame_size == nullptr || real_ops->push_frame == nullptr) {
    dlclose(real_library);
    real_library = nullptr;
    return nullptr;
  }
  proxy.opaque = real_client;
  return &proxy;
}

EXPORT void destoryCorvaneWebRTCClient(void*) {
  if (real_library == nullptr) return;
  auto destroy = reinterpret_cast<CorvaneDestroyClientFn>(dlsym(real_library, CORVANE_DESTROY_SYMBOL));
  if (destroy != nullptr) destroy(real_client);
  dlclose(real_library);
  real_library = nullptr;
  real_client = nullptr;
  real_ops = nullptr;
}
