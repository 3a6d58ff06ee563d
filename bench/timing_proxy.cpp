// A libcorvanewebrtc.so that stands between the plugin and the reference
// client library: it forwards every call and times each push_frame, and
// tells the benchmark whether the client took the frame. The benchmark
// loads it by its full path first, so the plugin's bare-name dlopen finds
// it; it opens the reference library by the full path that the benchmark
// gives it in CVCHAT_BENCH_REFERENCE_CLIENT.
#include <stdint.h>
#include <time.h>

#include "corvane_webrtc_client.h"
#include "real_client.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((weak)) void bench_on_timed_push(const uint8_t* rgba, int32_t width, int32_t height,
                                               int64_t cost_ns, int64_t start_realtime_ns, bool taken);
__attribute__((weak)) uint64_t bench_app_src_pushes();
}

namespace {

RealClient real;
const FrameSinkOps* real_ops = nullptr;
// Creates asked for, and those that gave a client: made counts first, so
// that a reader who sees a create asked for sees whether it made one.
uint64_t creates_tried = 0;
uint64_t creates_made = 0;

int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_frame_size(int32_t width, int32_t height) { real_ops->set_frame_size(width, height); }

void push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  const uint64_t pushes = bench_app_src_pushes ? bench_app_src_pushes() : 0;
  const int64_t realtime = clock_ns(CLOCK_REALTIME);
  const int64_t start = clock_ns(CLOCK_MONOTONIC);
  real_ops->push_frame(rgba, width, height);
  const int64_t end = clock_ns(CLOCK_MONOTONIC);
  const bool taken = bench_app_src_pushes && bench_app_src_pushes() != pushes;
  if (bench_on_timed_push) bench_on_timed_push(rgba, width, height, end - start, realtime, taken);
}

const FrameSinkOps kOps = {set_frame_size, push_frame};
CorvaneClientObject proxy = {nullptr, &kOps};

}  // namespace

// The client's own push_frame, untimed, for the benchmark's micro figure.
EXPORT void timing_proxy_untimed_push(const uint8_t* rgba, int32_t width, int32_t height) {
  const FrameSinkOps* ops = __atomic_load_n(&real_ops, __ATOMIC_ACQUIRE);
  if (ops != nullptr) ops->push_frame(rgba, width, height);
}

// The creates asked for so far; those that gave a client in *made.
EXPORT uint64_t timing_proxy_creates(uint64_t* made) {
  const uint64_t tried = __atomic_load_n(&creates_tried, __ATOMIC_ACQUIRE);
  *made = __atomic_load_n(&creates_made, __ATOMIC_ACQUIRE);
  return tried;
}

EXPORT void* createCorvaneWebRTCClient(ClientCallbacks* callbacks) {
  const FrameSinkOps* ops =
      real_client_open(&real, "CVCHAT_BENCH_REFERENCE_CLIENT", "timing proxy", callbacks);
  if (ops == nullptr) {
    __atomic_add_fetch(&creates_tried, 1, __ATOMIC_RELEASE);
    return nullptr;
  }
  __atomic_store_n(&real_ops, ops, __ATOMIC_RELEASE);
  proxy.opaque = real.client;
  __atomic_add_fetch(&creates_made, 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&creates_tried, 1, __ATOMIC_RELEASE);
  return &proxy;
}

EXPORT void destoryCorvaneWebRTCClient(void*) {
  real_client_close(&real);
  __atomic_store_n(&real_ops, static_cast<const FrameSinkOps*>(nullptr), __ATOMIC_RELEASE);
}
