// A stand-in for libcorvanewebrtc.so. One source, built once per variant
// (STANDIN_VARIANT_*), each with the soname "libcorvanewebrtc.so" so that a
// bare-name dlopen finds whichever variant the test has loaded.
#include <stdint.h>
#include <stdlib.h>

#include "corvane_webrtc_client.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

// Hooks into the test process; absent when the stand-in is loaded elsewhere.
extern "C" {
__attribute__((weak)) void standin_on_create(void* callbacks, void* client);
__attribute__((weak)) void standin_on_destroy(void* client);
__attribute__((weak)) void standin_on_set_frame_size(int32_t width, int32_t height);
__attribute__((weak)) void standin_on_push_frame(const uint8_t* rgba, int32_t width, int32_t height);
__attribute__((weak)) void standin_on_record_read(int in_destroy, void* on_connect_success);
__attribute__((weak)) void standin_stop_from_client();
__attribute__((weak)) void standin_destroy_gate();
}

namespace {
[[maybe_unused]] void set_frame_size(int32_t width, int32_t height) {
  if (standin_on_set_frame_size) standin_on_set_frame_size(width, height);
}
[[maybe_unused]] void push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
#if defined(STANDIN_VARIANT_STOPS_ITSELF)
  // Stops the capture from inside the frame call, then still reads the
  // frame it was handed.
  if (standin_stop_from_client) standin_stop_from_client();
#endif
  if (standin_on_push_frame) standin_on_push_frame(rgba, width, height);
}

#if defined(STANDIN_VARIANT_READS_CALLBACKS)
// Kept from create, as a real client keeps it, and read again in destroy.
ClientCallbacks* kept_callbacks = nullptr;
#endif

#if defined(STANDIN_VARIANT_NULL_SLOT)
const FrameSinkOps kOps = {nullptr, push_frame};
#elif defined(STANDIN_VARIANT_NULL_PUSH)
const FrameSinkOps kOps = {set_frame_size, nullptr};
#else
const FrameSinkOps kOps = {set_frame_size, push_frame};
#endif
}  // namespace

#if defined(STANDIN_VARIANT_UNRESOLVED)
// Defined nowhere. Only a call refers to it, which lazy binding would
// leave unresolved until the call is made: opened with RTLD_NOW the
// library fails to load at all.
extern "C" void standin_symbol_nobody_defines();
EXPORT void standin_never_called() { standin_symbol_nobody_defines(); }
#endif

#if !defined(STANDIN_VARIANT_NO_CREATE)
EXPORT void* createCorvaneWebRTCClient(ClientCallbacks* callbacks) {
#if defined(STANDIN_VARIANT_CREATE_NULL)
  void* client = nullptr;
#else
#if defined(STANDIN_VARIANT_NO_DESTROY)
  // Nothing will free it: keep it out of the heap.
  static CorvaneClientObject object;
  CorvaneClientObject* client = &object;
#else
  CorvaneClientObject* client = static_cast<CorvaneClientObject*>(malloc(sizeof(CorvaneClientObject)));
#endif
  client->opaque = client;
#if defined(STANDIN_VARIANT_NULL_OPS)
  client->frame_sink_ops = nullptr;
#else
  client->frame_sink_ops = &kOps;
#endif
#endif
#if defined(STANDIN_VARIANT_READS_CALLBACKS)
  kept_callbacks = callbacks;
  if (standin_on_record_read && callbacks != nullptr) {
    standin_on_record_read(0, reinterpret_cast<void*>(callbacks->on_connect_success));
  }
#endif
  if (standin_on_create) standin_on_create(callbacks, client);
  return client;
}
#endif

#if !defined(STANDIN_VARIANT_NO_DESTROY)
EXPORT void destoryCorvaneWebRTCClient(void* client) {
#if defined(STANDIN_VARIANT_READS_CALLBACKS)
  // Reports the connection once more on its way out, through the record.
  void (*handler)() = kept_callbacks != nullptr ? kept_callbacks->on_connect_success : nullptr;
  if (standin_on_record_read) standin_on_record_read(1, reinterpret_cast<void*>(handler));
  if (handler != nullptr) handler();
#endif
#if defined(STANDIN_VARIANT_SLOW_DESTROY)
  if (standin_destroy_gate) standin_destroy_gate();
#endif
  if (standin_on_destroy) standin_on_destroy(client);
  free(client);
}
#endif
