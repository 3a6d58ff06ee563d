// A client library for the benchmark, built as libcorvanewebrtc.so: its
// push_frame only counts, so that a capture costs what the plugin costs and
// nothing else. The counting lives in the benchmark binary (weak hooks), so
// the library itself keeps no state and allocates nothing per frame.
#include <stdint.h>

#include "corvane_webrtc_client.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((weak)) void bench_on_push_frame(const uint8_t* rgba, int32_t width, int32_t height);
__attribute__((weak)) void bench_on_client_destroy();
}

namespace {
void set_frame_size(int32_t, int32_t) {}
void push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  if (bench_on_push_frame) bench_on_push_frame(rgba, width, height);
}
const FrameSinkOps kOps = {set_frame_size, push_frame};
// One client at a time is all the plugin makes; a static object keeps the
// library free of heap use.
CorvaneClientObject object = {&object, &kOps};
}  // namespace

EXPORT void* createCorvaneWebRTCClient(ClientCallbacks*) { return &object; }

EXPORT void destoryCorvaneWebRTCClient(void*) {
  if (bench_on_client_destroy) bench_on_client_destroy();
}
