#include <stddef.h>

#include <type_traits>

#include "cvchat_plugin.h"

UnityPlugin plugin;
uint64_t frame_index;

// The record is exported data: its layout is what a host reads.
static_assert(std::is_standard_layout<UnityPlugin>::value, "UnityPlugin is read as a C struct");
static_assert(std::is_trivially_destructible<UnityPlugin>::value, "nothing runs at unload");
static_assert(offsetof(UnityPlugin, width) == 0, "field order");
static_assert(offsetof(UnityPlugin, height) > offsetof(UnityPlugin, width), "field order");
static_assert(offsetof(UnityPlugin, image_buffer) > offsetof(UnityPlugin, height), "field order");
static_assert(offsetof(UnityPlugin, capture_thread) > offsetof(UnityPlugin, image_buffer), "field order");
static_assert(offsetof(UnityPlugin, reserved) > offsetof(UnityPlugin, capture_thread), "field order");
static_assert(offsetof(UnityPlugin, texturePtr) > offsetof(UnityPlugin, reserved), "field order");
static_assert(offsetof(UnityPlugin, mutex) > offsetof(UnityPlugin, texturePtr), "field order");
static_assert(offsetof(UnityPlugin, exit_requested) > offsetof(UnityPlugin, mutex), "field order");
static_assert(offsetof(UnityPlugin, egl_display) > offsetof(UnityPlugin, exit_requested), "field order");
static_assert(offsetof(UnityPlugin, egl_surface) > offsetof(UnityPlugin, egl_display), "field order");
static_assert(offsetof(UnityPlugin, egl_context) > offsetof(UnityPlugin, egl_surface), "field order");
static_assert(sizeof(frame_index) == 8, "frame_index is a 64-bit counter");
