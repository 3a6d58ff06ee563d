// Unloading the real libcvchat-lib.so, before a capture and while its
// capture thread runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cvchat_plugin.h"
#include "host_harness.h"
#include "log_capture.h"
#include "plugin_library.h"
#include "standin_loader.h"
#include "standin_recorder.h"

namespace {

bool plugin_loaded() { return library_loaded(CVCHAT_PLUGIN_PATH); }

// Before any capture nothing keeps the library: dlclose unmaps it.
TEST(Unload, DlcloseBeforeAnyCaptureUnmapsTheLibrary) {
  if (plugin_loaded()) GTEST_SKIP() << "an earlier test of this process started a capture";
  for (int round = 0; round < 2; ++round) {
    PluginLibrary lib;
    ASSERT_TRUE(lib.open(CVCHAT_PLUGIN_PATH)) << dlerror();
    EXPECT_EQ(lib.state->height, 720) << "a fresh load every time";
    dlclose(lib.handle);
    EXPECT_FALSE(plugin_loaded());
  }
}

// Once a capture has started, the library stays mapped for the process: a
// dlclose during the capture unmaps nothing and stops nothing, the client
// keeps receiving frames, and the capture ends with ExitCapture, through a
// handle from a new dlopen (which finds the same library, state and all).
TEST(Unload, DlcloseMidCaptureLeavesItRunningUntilExitCapture) {
  use_surfaceless_egl();
  log_capture::install();
  HostHarness host;
  const GLuint texture = host.make_pattern_texture(1280, 960, 0x33);
  void* standin = open_standin("complete");
  ASSERT_NE(standin, nullptr);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    recorder::reset();
    log_capture::clear();
    PluginLibrary lib;
    ASSERT_TRUE(lib.open(CVCHAT_PLUGIN_PATH)) << dlerror();
    // Driven through the exported symbol, as a host does.
    __atomic_store_n(lib.counter, 600, __ATOMIC_RELAXED);
    lib.set_texture(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)));
    host.fire_event(lib.init());
    ASSERT_TRUE(recorder::wait_pushes(2));
    UnityPlugin* const state = lib.state;

    dlclose(lib.handle);
    EXPECT_TRUE(plugin_loaded()) << "a library that started a capture stays mapped";
    EXPECT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 2)) << "the capture runs on";
    EXPECT_EQ(recorder::snapshot().destroys, 0);
    EXPECT_EQ(log_capture::count("capture_thread_main exit"), 0);
    EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), 1280, 960, 0x33), -1);

    PluginLibrary again;
    ASSERT_TRUE(again.open(CVCHAT_PLUGIN_PATH)) << dlerror();
    EXPECT_EQ(again.state, state) << "the same library, not a fresh load";
    EXPECT_NE(again.state->image_buffer, nullptr);
    again.exit_capture();
    EXPECT_EQ(recorder::snapshot().destroys, 1);
    EXPECT_GE(log_capture::index_of("capture_thread_main exit"), 0);
    EXPECT_EQ(log_capture::lines().back().message, "exit_capture_thread exit");
    EXPECT_EQ(again.state->image_buffer, nullptr);
    dlclose(again.handle);
    EXPECT_TRUE(plugin_loaded());
  }
  dlclose(standin);
  host.delete_texture(texture);
}

}  // namespace
