#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "cvchat_plugin.h"

UnityPlugin plugin;
uint64_t frame_index;

// The record is exported data: its layout is what a host reads.
static_assert(std::is_standard_layout<UnityPlugin>::value, "UnityPlugin is read as a C struct");
static_assert(std::is_trivially_destructible<UnityPlugin>::value, "nothing runs at unload");

// Absolute offsets on the 64-bit targets (arm64-v8a, and x86-64 and arm64
// Linux for the tests). The mutex is 40 bytes under bionic and glibc on
// x86-64, 48 under glibc on arm64; the fields after it move with it.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
constexpr size_t kAfterMutex = 40 + sizeof(pthread_mutex_t);
static_assert(offsetof(UnityPlugin, width) == 0, "width");
static_assert(offsetof(UnityPlugin, height) == 4, "height");
static_assert(offsetof(UnityPlugin, image_buffer) == 8, "image_buffer");
static_assert(offsetof(UnityPlugin, capture_thread) == 16, "capture_thread");
static_assert(offsetof(UnityPlugin, reserved) == 24, "reserved");
static_assert(offsetof(UnityPlugin, texturePtr) == 32, "texturePtr, after 4 bytes of padding");
static_assert(offsetof(UnityPlugin, mutex) == 40, "mutex");
static_assert(sizeof(pthread_mutex_t) % 8 == 0, "the fields after the mutex stay 8-aligned");
static_assert(offsetof(UnityPlugin, exit_requested) == kAfterMutex, "exit_requested");
static_assert(offsetof(UnityPlugin, egl_display) == kAfterMutex + 8, "egl_display, after 7 bytes of padding");
static_assert(offsetof(UnityPlugin, egl_surface) == kAfterMutex + 16, "egl_surface");
static_assert(offsetof(UnityPlugin, egl_context) == kAfterMutex + 24, "egl_context");
static_assert(sizeof(UnityPlugin) == kAfterMutex + 32, "nothing after egl_context");
#endif
static_assert(sizeof(frame_index) == 8, "frame_index is a 64-bit counter");
