// The capture from end to end on real EGL: a host sets a texture and fires
// the rendering event; frames reach the stand-in client.
#include <gmock/gmock.h>
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "capture_fixture.h"

namespace {

using faults::Fn;

LogLine debug(const std::string& message) { return {ANDROID_LOG_DEBUG, "WebRTC-SDK", message}; }

class Capture : public CaptureFixture {};

TEST_F(Capture, FramesArePixelExactAndStopReleasesEverything) {
  const GLuint texture = pattern_texture(0x5A);
  SetCaptureTexture(texture_pointer(texture));
  fire();
  ASSERT_TRUE(recorder::wait_pushes(3));

  EXPECT_EQ(plugin.width, kWidth);
  EXPECT_EQ(plugin.height, kHeight);
  EXPECT_EQ(plugin.egl_context, harness_->context());
  EXPECT_NE(plugin.egl_display, EGL_NO_DISPLAY);
  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_EQ(s.set_frame_size_calls, 1);
  EXPECT_EQ(s.size_width, kWidth);
  EXPECT_EQ(s.size_height, kHeight);
  EXPECT_FALSE(s.push_before_size);
  EXPECT_EQ(s.push_width, kWidth);
  EXPECT_EQ(s.push_height, kHeight);
  EXPECT_EQ(s.last_push_data, plugin.image_buffer);
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, 0x5A), -1);
  EXPECT_EQ(faults::calls(Fn::kGlGenFramebuffers), 1) << "one read framebuffer for all captures";

  const auto before = log_capture::lines();
  ASSERT_GE(before.size(), 2u);
  char expected_set_line[64];
  snprintf(expected_set_line, sizeof expected_set_line, "Set capture texturePtr=%p\n",
           texture_pointer(texture));
  EXPECT_EQ(before[0], debug(expected_set_line));
  EXPECT_EQ(before[1], debug("initEglCtx: egl width = 1280, height = 960"));
  EXPECT_EQ(std::count(before.begin(), before.end(), debug("capture_thread_main start")), 1);

  // What the teardown has done by the time the thread logs its last line.
  struct AtExitLine {
    bool seen = false;
    int destroys = -1;
    bool record_held = true;
    bool client_held = true;
    int contexts = -1, surfaces = -1, framebuffers = -1;
  } at_exit_line;
  log_capture::on_message("capture_thread_main exit", [&] {
    at_exit_line.seen = true;
    at_exit_line.destroys = recorder::snapshot().destroys;
    at_exit_line.record_held = client_callback != nullptr;
    at_exit_line.client_held = webrtc_client != nullptr;
    at_exit_line.contexts = faults::live_egl_contexts();
    at_exit_line.surfaces = faults::live_egl_surfaces();
    at_exit_line.framebuffers = faults::live_framebuffers();
  });
  log_capture::clear();
  ExitCapture();
  log_capture::on_message("", nullptr);
  ASSERT_TRUE(at_exit_line.seen);
  EXPECT_EQ(at_exit_line.destroys, 1) << "the client is destroyed before the thread's last line";
  EXPECT_FALSE(at_exit_line.record_held) << "the callback record is released before it";
  EXPECT_FALSE(at_exit_line.client_held);
  EXPECT_EQ(at_exit_line.contexts, 0) << "the off-screen context is released before it";
  EXPECT_EQ(at_exit_line.surfaces, 0);
  EXPECT_EQ(at_exit_line.framebuffers, 0);
  const auto lines = log_capture::lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), debug("exit_capture_thread start"));
  EXPECT_EQ(lines[lines.size() - 2], debug("capture_thread_main exit"));
  EXPECT_EQ(lines.back(), debug("exit_capture_thread exit"));
  EXPECT_TRUE(plugin.exit_requested);
  EXPECT_EQ(recorder::snapshot().destroys, 1);
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 1);
  expect_fully_stopped();
}

TEST_F(Capture, CapturesOnlyWhenFrameIndexIsAMultipleOf300) {
  SetCaptureTexture(texture_pointer(pattern_texture(1)));
  set_frame_index(1);
  fire();
  const uint64_t values[] = {0, 299, 300, 301, 600, UINT64_MAX - 15, UINT64_MAX};
  for (uint64_t value : values) {
    SCOPED_TRACE(value);
    set_frame_index(value);
    wait_new_pass();
    const int pushes = recorder::snapshot().pushes;
    if (value % 300 == 0) {
      EXPECT_TRUE(recorder::wait_pushes(pushes + 2));
    } else {
      for (int i = 0; i < 5; ++i) wait_new_pass();
      EXPECT_EQ(recorder::snapshot().pushes, pushes);
    }
    EXPECT_EQ(frame_index, value) << "the plugin never writes the counter";
  }
}

TEST_F(Capture, NewTextureTakesEffectAndNullPausesWithoutStopping) {
  const GLuint first = pattern_texture(1);
  const GLuint second = pattern_texture(2);
  SetCaptureTexture(texture_pointer(first));
  fire();
  ASSERT_TRUE(recorder::wait_pushes(1));

  SetCaptureTexture(texture_pointer(second));
  wait_new_pass();
  ASSERT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 1));
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, 2), -1);

  SetCaptureTexture(nullptr);
  wait_new_pass();
  const int paused_at = recorder::snapshot().pushes;
  for (int i = 0; i < 5; ++i) wait_new_pass();  // the loop keeps running
  EXPECT_EQ(recorder::snapshot().pushes, paused_at);
  EXPECT_TRUE(capture_thread_is_started());

  SetCaptureTexture(texture_pointer(first));
  EXPECT_TRUE(recorder::wait_pushes(paused_at + 1));
  EXPECT_EQ(recorder::snapshot().set_frame_size_calls, 1);
}

TEST_F(Capture, SecondEventWhileRunningIsIgnored) {
  SetCaptureTexture(texture_pointer(pattern_texture(3)));
  fire();
  ASSERT_TRUE(recorder::wait_pushes(1));
  uint8_t* buffer = plugin.image_buffer;
  for (int id : {7, 0, -1}) harness_->fire_event(InitCaptureCtx(), id);
  EXPECT_EQ(plugin.image_buffer, buffer) << "the running capture's buffer is untouched";
  EXPECT_EQ(faults::calls(Fn::kPthreadCreate), 1);
  EXPECT_EQ(log_capture::count("initEglCtx: egl width = 1280, height = 960"), 1);
  EXPECT_EQ(log_capture::count("initEglCtx: capture thread already running, event ignored"), 1);
  EXPECT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 2));
}

TEST_F(Capture, StopWithoutAThreadJoinsNothingAndStillReleases) {
  for (int round = 0; round < 2; ++round) {
    log_capture::clear();
    ExitCapture();
    EXPECT_EQ(log_capture::lines(),
              (std::vector<LogLine>{debug("exit_capture_thread start"), debug("exit_capture_thread exit")}));
  }
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 0);

  // A second stop after a real one is the same.
  SetCaptureTexture(texture_pointer(pattern_texture(4)));
  fire();
  ASSERT_TRUE(recorder::wait_pushes(1));
  exit_capture_thread();
  log_capture::clear();
  exit_capture_thread();
  EXPECT_EQ(log_capture::lines(),
            (std::vector<LogLine>{debug("exit_capture_thread start"), debug("exit_capture_thread exit")}));
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 1);
  expect_fully_stopped();
}

TEST_F(Capture, EventAfterStopStartsAWorkingCaptureAgain) {
  SetCaptureTexture(texture_pointer(pattern_texture(5)));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    fire();
    ASSERT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 2));
    EXPECT_FALSE(plugin.exit_requested);
    ExitCapture();
    EXPECT_EQ(recorder::snapshot().set_frame_size_calls, start) << "once per thread start";
    EXPECT_EQ(recorder::snapshot().creates, start);
    expect_fully_stopped();
  }
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, 5), -1);
}

TEST_F(Capture, StopRequestedBeforeTheLoopStillRunsOnePass) {
  // The pass that sees the request still captures; a stop right after the
  // event therefore always yields exactly one frame from a fresh thread.
  SetCaptureTexture(texture_pointer(pattern_texture(6)));
  fire();
  ExitCapture();
  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_GE(s.pushes, 1);
  EXPECT_EQ(s.set_frame_size_calls, 1);
  expect_fully_stopped();
}

// A handle that cannot carry frames ends the thread as a failed creation
// would, gives its library reference back and calls nothing through null.
struct UnusableClient {
  const char* name;
  const char* variant;       // null: no client library is loaded beforehand
  const char* library_line;  // the loader's own error line (its start), or null
  // A stand-in that the plugin's own dlopen finds (as the loader's search
  // would) instead of one loaded beforehand, so that its flags decide.
  const char* found_by_search = nullptr;
  const char* loader_text = nullptr;  // part of the loader's message
};
void PrintTo(const UnusableClient& c, std::ostream* os) { *os << c.name; }

class CaptureUnusableClient : public CaptureFixture, public ::testing::WithParamInterface<UnusableClient> {
 protected:
  CaptureUnusableClient() : CaptureFixture(GetParam().variant) {}
};

TEST_P(CaptureUnusableClient, EndsTheThreadCleanly) {
  SetCaptureTexture(texture_pointer(pattern_texture(8)));
  const std::string searched = GetParam().found_by_search ? standin_path(GetParam().found_by_search) : "";
  if (!searched.empty()) faults::redirect_client_library(searched.c_str());
  log_capture::clear();
  fire();
  ExitCapture();
  faults::redirect_client_library(nullptr);
  const int start = log_capture::index_of("capture_thread_main start");
  const int fail = log_capture::index_of("capture_thread_main, Init WebRTC services fail");
  ASSERT_GE(start, 0);
  ASSERT_GT(fail, start);
  EXPECT_EQ(log_capture::lines()[fail].priority, ANDROID_LOG_DEBUG);
  EXPECT_EQ(log_capture::count("capture_thread_main exit"), 0);
  const std::vector<LogLine> loader_lines = log_capture::matching("CorvaneWebRTCClient_Create");
  if (GetParam().library_line != nullptr) {
    ASSERT_EQ(loader_lines.size(), 1u);
    EXPECT_THAT(loader_lines[0].message, ::testing::StartsWith(GetParam().library_line));
    EXPECT_EQ(loader_lines[0].priority, ANDROID_LOG_ERROR);
    if (GetParam().loader_text != nullptr) {
      EXPECT_THAT(loader_lines[0].message, ::testing::HasSubstr(GetParam().loader_text));
    }
  } else {
    EXPECT_TRUE(loader_lines.empty());
  }
  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_EQ(s.set_frame_size_calls, 0);
  EXPECT_EQ(s.pushes, 0);
  expect_fully_stopped();
  printf("unusable client %s: logged \"%s\", %d frame calls, %d creates / %d destroys\n", GetParam().name,
         log_capture::lines()[fail].message.c_str(), s.set_frame_size_calls + s.pushes, s.creates,
         s.destroys);

  // With a working library in its place, the next event captures.
  if (standin_ != nullptr) dlclose(standin_);
  if (variant_ != nullptr) {
    EXPECT_FALSE(standin_loaded(variant_)) << "the unusable library stayed open";
  }
  variant_ = "complete";
  standin_ = open_standin(variant_);
  ASSERT_NE(standin_, nullptr) << dlerror();
  fire();
  ASSERT_TRUE(recorder::wait_pushes(1));
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, 8), -1);
  ExitCapture();
  expect_fully_stopped();
}

INSTANTIATE_TEST_SUITE_P(
    Variants, CaptureUnusableClient,
    ::testing::Values(
        UnusableClient{"NoLibrary", nullptr, "CorvaneWebRTCClient_Create, open so fail, error "},
        UnusableClient{"NoCreateEntry", "no_create",
                       "CorvaneWebRTCClient_Create, createCorvaneWebRTCClient not found"},
        UnusableClient{"NullClientObject", "create_null", nullptr},
        UnusableClient{"NullFrameTable", "null_ops", nullptr},
        UnusableClient{"NullFrameSlot", "null_slot", nullptr},
        UnusableClient{"NullPushSlot", "null_push", nullptr},
        // Opened with immediate binding, a library with an
        // unresolvable symbol fails at once, with the loader's
        // own words, rather than when the symbol is first used.
        UnusableClient{"UnresolvableSymbol", nullptr, "CorvaneWebRTCClient_Create, open so fail, error ",
                       "unresolved", "undefined symbol: standin_symbol_nobody_defines"}),
    [](const ::testing::TestParamInfo<UnusableClient>& info) { return std::string(info.param.name); });

class CaptureWithoutDestroyEntry : public CaptureFixture {
 protected:
  CaptureWithoutDestroyEntry() : CaptureFixture("no_destroy") {}
};

// A library without its destroy entry point still streams; the stop then
// has nothing to call for the client but still gives the library back
// (the fixture checks that it is unmapped).
TEST_F(CaptureWithoutDestroyEntry, CapturesAndTheStopStillClosesTheLibrary) {
  SetCaptureTexture(texture_pointer(pattern_texture(10)));
  fire();
  ASSERT_TRUE(recorder::wait_pushes(2));
  ExitCapture();
  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_EQ(s.creates, 1);
  EXPECT_EQ(s.destroys, 0);
  EXPECT_EQ(log_capture::count("capture_thread_main exit"), 1);
  for (const LogLine& line : log_capture::lines()) EXPECT_LT(line.priority, ANDROID_LOG_ERROR) << line;
  EXPECT_FALSE(capture_thread_is_started());
  EXPECT_EQ(plugin.image_buffer, nullptr);
  EXPECT_EQ(client_callback, nullptr);
  EXPECT_EQ(webrtc_client, nullptr);
  EXPECT_EQ(faults::live_egl_contexts(), 0);
  EXPECT_EQ(faults::live_framebuffers(), 0);
}

class CaptureWithoutHostContext : public CaptureFixture {
 protected:
  CaptureWithoutHostContext() : CaptureFixture("complete", false) {}
};

// A rendering event on a thread with nothing current records null handles
// and still runs a capture; the texture name then means nothing to the
// capture context, which costs GL errors and nothing else.
TEST_F(CaptureWithoutHostContext, EventRecordsNullHandlesAndCaptureSurvives) {
  SetCaptureTexture(texture_pointer(1));
  fire();
  EXPECT_EQ(plugin.egl_context, EGL_NO_CONTEXT);
  EXPECT_EQ(plugin.egl_surface, EGL_NO_SURFACE);
  ASSERT_TRUE(recorder::wait_pushes(2));
  ExitCapture();
  expect_fully_stopped();
}

TEST(ImageBuffer, ReplacesAHeldBufferAndRefusesImpossibleSizes) {
  log_capture::install();
  ASSERT_TRUE(apply_image_buffer(kWidth, kHeight));
  ASSERT_NE(plugin.image_buffer, nullptr);
  ASSERT_TRUE(apply_image_buffer(16, 16));  // the first is freed (a leak would show under ASan)
  ASSERT_NE(plugin.image_buffer, nullptr);
  const std::pair<int32_t, int32_t> impossible[] = {
      {INT32_MAX, INT32_MAX}, {-1, kHeight}, {0, kHeight}, {kWidth, INT32_MIN}};
  for (const auto& size : impossible) {
    log_capture::clear();
    EXPECT_FALSE(apply_image_buffer(size.first, size.second));
    EXPECT_EQ(plugin.image_buffer, nullptr);
    EXPECT_EQ(
        log_capture::lines(),
        (std::vector<LogLine>{{ANDROID_LOG_ERROR, "WebRTC-SDK", "apply_image_buffer: Apply buffer fail"}}));
    ASSERT_TRUE(apply_image_buffer(16, 16));
  }
  release_image_buffer();
  EXPECT_EQ(plugin.image_buffer, nullptr);
  release_image_buffer();
  EXPECT_EQ(plugin.image_buffer, nullptr);
}

}  // namespace
