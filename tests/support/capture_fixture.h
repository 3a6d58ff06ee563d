// A host, a stand-in client and clean plugin state for capture tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client_internal.h"
#include "fault_injection.h"
#include "host_harness.h"
#include "log_capture.h"
#include "plugin_internal.h"
#include "standin_loader.h"
#include "standin_recorder.h"

constexpr int kWidth = 1280;
constexpr int kHeight = 960;

// The texture name travels in the low 32 bits; the high bits must not
// matter, so tests always set some.
inline void* texture_pointer(GLuint name) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(0xC0DE000000000000ull) | name);
}

inline void set_frame_index(uint64_t value) { __atomic_store_n(&frame_index, value, __ATOMIC_RELAXED); }

class CaptureFixture : public ::testing::Test {
 protected:
  explicit CaptureFixture(const char* variant = "complete", bool host_context = true)
      : variant_(variant), host_context_(host_context) {}

  void SetUp() override {
    log_capture::install();
    faults::reset();
    faults::count_passes_on(&plugin.mutex);
    faults::mark_host_thread();
    recorder::reset();
    set_frame_index(0);
    harness_.reset(new HostHarness(host_context_));
    if (variant_ != nullptr) {
      standin_ = open_standin(variant_);
      ASSERT_NE(standin_, nullptr) << dlerror();
    }
    log_capture::clear();
  }

  void TearDown() override {
    ExitCapture();
    SetCaptureTexture(nullptr);
    set_frame_index(0);
    for (GLuint t : textures_) harness_->delete_texture(t);
    harness_.reset();
    if (standin_ != nullptr) dlclose(standin_);
    if (variant_ != nullptr) {
      EXPECT_FALSE(standin_loaded(variant_)) << "a client reference leaked";
    }
    faults::reset();
  }

  GLuint pattern_texture(uint8_t seed) {
    GLuint t = harness_->make_pattern_texture(kWidth, kHeight, seed);
    textures_.push_back(t);
    return t;
  }

  void fire() { harness_->fire_event(InitCaptureCtx()); }

  // Waits for a pass that began after this call to have finished.
  void wait_new_pass() {
    const uint64_t now = faults::capture_passes();
    ASSERT_TRUE(faults::wait_passes(now + 2)) << "the capture loop stopped";
  }

  // What every stop must leave behind, whatever happened before it.
  void expect_fully_stopped() {
    EXPECT_FALSE(capture_thread_is_started());
    EXPECT_EQ(plugin.image_buffer, nullptr);
    EXPECT_EQ(client_callback, nullptr);
    EXPECT_EQ(webrtc_client, nullptr);
    EXPECT_EQ(plugin.reserved, 0);
    const recorder::Snapshot s = recorder::snapshot();
    EXPECT_EQ(s.creates, s.destroys);
    EXPECT_EQ(faults::live_egl_contexts(), 0);
    EXPECT_EQ(faults::live_egl_surfaces(), 0);
    EXPECT_EQ(faults::live_framebuffers(), 0);
    EXPECT_EQ(faults::calls(faults::Fn::kEglTerminate), 0);
  }

  const char* variant_;
  bool host_context_;
  std::unique_ptr<HostHarness> harness_;
  void* standin_ = nullptr;
  std::vector<GLuint> textures_;
};
