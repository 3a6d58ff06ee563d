// The plugin record as a host finds it right after loading the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cvchat_plugin.h"

namespace {

// If the library is already mapped in this process, dlopen returns that same mapping, so these
// defaults hold only while nothing earlier has changed the record.
TEST(LoadState, RecordHoldsItsDefaultsAtLoad) {
  void* lib = dlopen(CVCHAT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* state = static_cast<UnityPlugin*>(dlsym(lib, "plugin"));
  auto* counter = static_cast<uint64_t*>(dlsym(lib, "frame_index"));
  // Fatal checks, because both pointers are dereferenced below.
  ASSERT_NE(state, nullptr);
  ASSERT_NE(counter, nullptr);

  EXPECT_EQ(state->width, 1280);
  EXPECT_EQ(state->height, 720);
  EXPECT_EQ(state->image_buffer, nullptr);
  EXPECT_EQ(state->capture_thread, pthread_t{});
  EXPECT_EQ(state->reserved, 0);
  EXPECT_EQ(state->texturePtr, nullptr);
  EXPECT_FALSE(state->exit_requested);
  EXPECT_EQ(state->egl_display, EGL_NO_DISPLAY);
  EXPECT_EQ(state->egl_surface, EGL_NO_SURFACE);
  EXPECT_EQ(state->egl_context, EGL_NO_CONTEXT);
  EXPECT_EQ(*counter, 0u);
  // A statically initialised mutex: usable at once, no init call.
  EXPECT_EQ(pthread_mutex_trylock(&state->mutex), 0);
  // The trylock above returned 0 only if it took the mutex, so it is released here.
  EXPECT_EQ(pthread_mutex_unlock(&state->mutex), 0);

  auto init = reinterpret_cast<CvchatRenderingEvent (*)()>(dlsym(lib, "InitCaptureCtx"));
  ASSERT_NE(init, nullptr);
  // The returned callback is only compared, never invoked, so no rendering event fires; repeated
  // calls must give the same pointer.
  EXPECT_NE(init(), nullptr);
  EXPECT_EQ(init(), init());
  EXPECT_EQ(state->height, 720) << "InitCaptureCtx changes no field";
  dlclose(lib);
}

}  // namespace
