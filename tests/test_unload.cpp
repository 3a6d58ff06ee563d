// Unloading the real libcvchat-lib.so while its capture thread runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "cvchat_plugin.h"
#include "host_harness.h"
#include "log_capture.h"
#include "standin_loader.h"
#include "standin_recorder.h"

namespace {

struct PluginLibrary {
  void* handle = nullptr;
  void (*set_texture)(void*) = nullptr;
  CvchatRenderingEvent (*init)() = nullptr;
  uint64_t* counter = nullptr;

  bool open() {
    handle = dlopen(CVCHAT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    set_texture = reinterpret_cast<void (*)(void*)>(dlsym(handle, "SetCaptureTexture"));
    init = reinterpret_cast<CvchatRenderingEvent (*)()>(dlsym(handle, "InitCaptureCtx"));
    // frame_index is a variable, so dlsym gives its address and the test can write the plugin's
    // own counter through it.
    counter = static_cast<uint64_t*>(dlsym(handle, "frame_index"));
    return set_texture && init && counter;
  }
};

bool plugin_loaded() {
  // RTLD_NOLOAD maps nothing new, but a handle it returns holds a reference, which must be closed
  // or the check itself would keep the plugin loaded.
  void* h = dlopen(CVCHAT_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

TEST(Unload, DlcloseMidCaptureStopsTheCaptureFirst) {
  use_surfaceless_egl();
  log_capture::install();
  HostHarness host;
  const GLuint texture = host.make_pattern_texture(1280, 960, 0x33);
  void* standin = open_standin("complete");
  ASSERT_NE(standin, nullptr);

  // The second round loads the plugin afresh after a full unload.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    recorder::reset();
    log_capture::clear();
    PluginLibrary lib;
    ASSERT_TRUE(lib.open()) << dlerror();
    // Driven through the exported symbol, as a host does.
    __atomic_store_n(lib.counter, 600, __ATOMIC_RELAXED);
    lib.set_texture(reinterpret_cast<void*>(static_cast<uintptr_t>(texture)));
    host.fire_event(lib.init());
    // Two pushes show that the capture is running before the library is closed.
    ASSERT_TRUE(recorder::wait_pushes(2));
    EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), 1280, 960, 0x33), -1);

    // The test makes no ExitCapture call, so the stop has to happen within this dlclose.
    dlclose(lib.handle);
    EXPECT_FALSE(plugin_loaded());
    EXPECT_EQ(recorder::snapshot().destroys, 1) << "the client was destroyed before the unmap";
    EXPECT_GE(log_capture::index_of("capture_thread_main exit"), 0);
    // Being the last line logged, it shows that no log line followed the end of the stop.
    EXPECT_EQ(log_capture::lines().back().message, "exit_capture_thread exit");
  }
  dlclose(standin);
  host.delete_texture(texture);
}

}  // namespace
