// Client bridge of libcvchat-lib.so and the run-time contract with the
// WebRTC client library "libcorvanewebrtc.so" that it loads by name.
#pragma once

#include <stdint.h>

#define CORVANE_EXPORT __attribute__((visibility("default")))

// Handed to the client library's create entry point. Only slot 1 is ever
// written by the plugin; slots 0 and 2 belong to the library.
struct ClientCallbacks {
  void* slot0;
  void (*on_connect_success)();
  void* slot2;
};

// The client object's frame table. Neither function takes a context: the
// library keeps its one live client itself.
struct FrameSinkOps {
  void (*set_frame_size)(int32_t width, int32_t height);
  void (*push_frame)(const uint8_t* rgba, int32_t width, int32_t height);
};

// The start of a client object as the plugin sees it. The library owns the
// object; the plugin touches nothing but the second field.
struct CorvaneClientObject {
  void* opaque;
  const FrameSinkOps* frame_sink_ops;
};

// One client: its own reference to the library and the library's object.
struct CorvaneWebRTCClient {
  void* lib_handle;
  void* client;
};

// Entry points of libcorvanewebrtc.so. The destroy entry point's spelling
// is the library's own.
#define CORVANE_LIBRARY_NAME "libcorvanewebrtc.so"
#define CORVANE_CREATE_SYMBOL "createCorvaneWebRTCClient"
#define CORVANE_DESTROY_SYMBOL "destoryCorvaneWebRTCClient"
typedef void* (*CorvaneCreateClientFn)(ClientCallbacks* callbacks);
typedef void (*CorvaneDestroyClientFn)(void* client);

extern "C" {
CORVANE_EXPORT CorvaneWebRTCClient* CorvaneWebRTCClient_Create(ClientCallbacks* callbacks);
CORVANE_EXPORT void CorvaneWebRTCClient_Destroy(CorvaneWebRTCClient* handle);
}

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#include <stddef.h>
static_assert(sizeof(ClientCallbacks) == 24, "ClientCallbacks is three pointer slots");
static_assert(offsetof(ClientCallbacks, on_connect_success) == 8, "on_connect_success is slot 1");
static_assert(offsetof(FrameSinkOps, set_frame_size) == 0, "set_frame_size is slot 0");
static_assert(offsetof(FrameSinkOps, push_frame) == 8, "push_frame is slot 1");
static_assert(sizeof(FrameSinkOps) == 16, "FrameSinkOps is two slots");
static_assert(offsetof(CorvaneClientObject, frame_sink_ops) == 8,
              "frame_sink_ops is the client object's second pointer field");
static_assert(sizeof(CorvaneWebRTCClient) == 16 && offsetof(CorvaneWebRTCClient, lib_handle) == 0 &&
                  offsetof(CorvaneWebRTCClient, client) == 8,
              "CorvaneWebRTCClient is two pointer fields");
#endif
