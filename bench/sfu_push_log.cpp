// A libcorvanewebrtc.so for the SFU figures: stands between the demo host's
// plugin and the reference client, forwards every call, and notes when
// each frame number of the demo scene was first pushed (on the wall clock
// a browser on this machine shares). The demo host finds it by its bare
// name first (LD_LIBRARY_PATH); it opens the reference library by the full
// path in CVCHAT_SFU_REFERENCE_CLIENT and writes "push N EPOCH_MS" lines
// to CVCHAT_SFU_PUSH_LOG when the client is destroyed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "corvane_webrtc_client.h"
#include "real_client.h"
#include "scene.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxFrames = 1 << 20;

RealClient real;
const FrameSinkOps* real_ops = nullptr;
// Touched on the capture thread only (push_frame), and read at destroy,
// after the plugin's capture thread has stopped pushing.
std::vector<int64_t> first_push_ns;
int64_t candidate = -1;
int64_t candidate_ns = 0;

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_frame_size(int32_t width, int32_t height) { real_ops->set_frame_size(width, height); }

// A number counts as pushed once two pushes in a row carry it: a frame
// read while the host drew it is not taken for a new one.
void push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  const int64_t now = realtime_ns();
  const int64_t counter = scene_read_counter(rgba, width, height);
  if (counter != candidate) {
    candidate = counter;
    candidate_ns = now;
  } else if (counter >= 0 && static_cast<size_t>(counter) < kMaxFrames && first_push_ns[counter] == 0) {
    first_push_ns[counter] = candidate_ns;
  }
  real_ops->push_frame(rgba, width, height);
}

const FrameSinkOps kOps = {set_frame_size, push_frame};
CorvaneClientObject proxy = {nullptr, &kOps};

}  // namespace

EXPORT void* createCorvaneWebRTCClient(ClientCallbacks* callbacks) {
  if (real.library != nullptr) return nullptr;
  real_ops = real_client_open(&real, "CVCHAT_SFU_REFERENCE_CLIENT", "sfu push log", callbacks);
  if (real_ops == nullptr) return nullptr;
  first_push_ns.assign(kMaxFrames, 0);
  proxy.opaque = real.client;
  return &proxy;
}

EXPORT void destoryCorvaneWebRTCClient(void*) {
  if (real.library == nullptr) return;
  real_client_close(&real);
  const char* log = getenv("CVCHAT_SFU_PUSH_LOG");
  FILE* out = log != nullptr ? fopen(log, "w") : nullptr;
  if (out == nullptr) return;
  for (size_t n = 0; n < first_push_ns.size(); ++n) {
    if (first_push_ns[n] != 0)
      fprintf(out, "push %zu %.3f\n", n, static_cast<double>(first_push_ns[n]) / 1e6);
  }
  fclose(out);
}
