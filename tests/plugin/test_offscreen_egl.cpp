// The capture thread's off-screen context, set up and released on a plain
// worker thread against real Mesa EGL, with single steps failing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <thread>

#include "fault_injection.h"
#include "host_harness.h"
#include "log_capture.h"
#include "plugin_internal.h"

namespace {

using faults::Fault;
using faults::Fn;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;

// The EGL version depends on the installed Mesa and the display pointer on the run, so the
// step-fault tests match just these openings and leave the rest of both lines open.
const char kVersionLinePrefix[] = "init_egl, init egl ret 1, EGL version ";
const char kDisplayLinePrefix[] = "init_egl, display = 0x";
const LogLine kSuccess = {ANDROID_LOG_INFO, "WebRTC-SDK", "init_egl, initialize EGL success"};

// Joins before returning, so lambdas may capture the test's locals by reference and whatever they
// logged or counted is complete when the caller checks it. An ASSERT inside fn leaves fn alone:
// the test body carries on after the join.
template <typename F>
void on_worker(F fn) {
  std::thread worker(fn);
  worker.join();
}

class OffscreenEgl : public ::testing::Test {
 protected:
  // The two clearing calls come last, so that nothing logged or counted while the harness and its
  // texture were made shows up in a test's expectations. The width and height set here are the
  // pbuffer size that the first test expects.
  void SetUp() override {
    log_capture::install();
    harness_.reset(new HostHarness());
    texture_ = harness_->make_pattern_texture(64, 64, 7);
    plugin.width = 1280;
    plugin.height = 960;
    plugin.egl_context = harness_->context();
    faults::reset();
    log_capture::clear();
  }
  // The texture goes first, as deleting it needs the harness. The plugin state is global and
  // outlives the fixture, so its context is cleared rather than left naming one of a harness that
  // is gone.
  void TearDown() override {
    harness_->delete_texture(texture_);
    harness_.reset();
    plugin.egl_context = EGL_NO_CONTEXT;
    faults::reset();
  }

  // Everything init_egl made has been given back, and EGL was never
  // terminated under the host.
  void expect_released() {
    // The harness and its context still exist when this runs, so a count of 0 covers what was made
    // on the worker, not the host's own objects.
    EXPECT_EQ(faults::live_egl_contexts(), 0);
    EXPECT_EQ(faults::live_egl_surfaces(), 0);
    // eglTerminate acts on the whole display, which the host shares: one call would invalidate the
    // host's context too.
    EXPECT_EQ(faults::calls(Fn::kEglTerminate), 0);
  }

  // A pointer rather than a plain member, so that the harness is built after
  // log_capture::install() and destroyed at a chosen point in TearDown.
  std::unique_ptr<HostHarness> harness_;
  GLuint texture_ = 0;
};

TEST_F(OffscreenEgl, SucceedsWithASharedPbufferContextAndReleasesIt) {
  // The version and the display as EGL reports them to this (host) thread;
  // Mesa's major and minor differ, so a swap shows.
  EGLint major = 0, minor = 0;
  // EGL calls made while this flag is on stay out of the counts. It has to be off again before
  // init_egl runs, or the calls under test would not be counted either.
  faults::set_host_thread(true);
  const EGLDisplay default_display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  ASSERT_TRUE(eglInitialize(default_display, &major, &minor));
  faults::set_host_thread(false);
  ASSERT_NE(major, minor);
  char version_line[96], display_line[96];
  snprintf(version_line, sizeof version_line, "init_egl, init egl ret 1, EGL version %d.%d", major, minor);
  snprintf(display_line, sizeof display_line, "init_egl, display = %p", default_display);
  on_worker([&] {
    ASSERT_TRUE(init_egl());
    // Three lines in a fixed order: version, display, success. The size is asserted first because
    // the indexing below relies on it.
    const auto lines = log_capture::lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const LogLine& l : lines) EXPECT_EQ(l.priority, ANDROID_LOG_INFO) << l;
    EXPECT_EQ(lines[0].message, version_line);
    EXPECT_EQ(lines[1].message, display_line);
    EXPECT_EQ(lines[2], kSuccess);

    // The current context and surfaces belong to the calling thread, so they have to be queried
    // here on the worker, before release_egl.
    EGLDisplay display = eglGetCurrentDisplay();
    EGLSurface draw = eglGetCurrentSurface(EGL_DRAW);
    ASSERT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
    ASSERT_NE(draw, EGL_NO_SURFACE);
    EXPECT_EQ(eglGetCurrentSurface(EGL_READ), draw);
    EGLint w = 0, h = 0;
    eglQuerySurface(display, draw, EGL_WIDTH, &w);
    eglQuerySurface(display, draw, EGL_HEIGHT, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 960);
    EXPECT_EQ(glIsTexture(texture_), GL_TRUE) << "the host's texture is visible through sharing";

    release_egl();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  });
  // This worker had no EGL state before init_egl, so release_egl also drops the thread's state. A
  // thread that came with its own current context expects 0 here.
  EXPECT_EQ(faults::calls(Fn::kEglReleaseThread), 1);
  expect_released();
}

// One row for each step whose failure ends the set-up, with what must be logged, what must not be
// reached and what must be undone.
struct StepFault {
  const char* name;
  Fault fn;
  // Every line logged, in order; the last is the failing step's own.
  std::vector<Matcher<const std::string&>> lines;
  int last_priority;
  std::vector<Fn> not_called;  // the steps after the failing one
  // The pbuffer is made before the context, so a failure from the context step onwards has one to
  // destroy, and an earlier failure has none.
  bool surface_created;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const StepFault& c, std::ostream* os) { *os << c.name; }

class OffscreenEglStepFault : public OffscreenEgl, public ::testing::WithParamInterface<StepFault> {};

TEST_P(OffscreenEglStepFault, LogsItsLineReturnsFalseAndLeaksNothing) {
  const StepFault& fault = GetParam();
  // Armed after SetUp has reset the faults, so the harness is built with EGL working and the
  // failure lands in init_egl.
  faults::arm(fault.fn);
  on_worker([&] {
    // No release_egl follows a false return: init_egl has to undo its own partial work, which
    // expect_released checks after the join.
    EXPECT_FALSE(init_egl());
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  });
  const auto lines = log_capture::lines();
  std::vector<std::string> messages;
  for (const LogLine& l : lines) messages.push_back(l.message);
  EXPECT_THAT(messages, ElementsAreArray(fault.lines));
  // Calling back() on an empty vector is undefined, so a run that logged nothing has to stop here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().priority, fault.last_priority);
  for (Fn later : fault.not_called) EXPECT_EQ(faults::calls(later), 0) << static_cast<int>(later);
  EXPECT_EQ(faults::calls(Fn::kEglDestroySurface), fault.surface_created ? 1 : 0);
  expect_released();
}

// The lines a set-up logs before its config step: the version, the display.
std::vector<Matcher<const std::string&>> after_display(const char* last) {
  // The plain string turns into an equality matcher, so the failing step's line must match in
  // full, unlike the two before it.
  return {StartsWith(kVersionLinePrefix), StartsWith(kDisplayLinePrefix), last};
}

// Rows follow the order of the steps in init_egl. The pbuffer step is absent because its failure
// does not end the set-up; the pbuffer error suite below covers it. MakeCurrent is the last step,
// hence its empty list.
INSTANTIATE_TEST_SUITE_P(EachStep, OffscreenEglStepFault,
                         ::testing::Values(StepFault{"GetDisplay",
                                                     Fault::kEglGetDisplay,
                                                     {"init_egl, Unable get EGL display"},
                                                     ANDROID_LOG_INFO,
                                                     {Fn::kEglInitialize, Fn::kEglChooseConfig},
                                                     false},
                                           // No version line.
                                           StepFault{"Initialize",
                                                     Fault::kEglInitialize,
                                                     {"init_egl,Unable init EGL"},
                                                     ANDROID_LOG_ERROR,
                                                     {Fn::kEglChooseConfig},
                                                     false},
                                           StepFault{"ChooseConfig",
                                                     Fault::kEglChooseConfig,
                                                     after_display("init_egl, choose EGL config error"),
                                                     ANDROID_LOG_ERROR,
                                                     {Fn::kEglCreatePbufferSurface, Fn::kEglCreateContext},
                                                     false},
                                           StepFault{"CreateContext",
                                                     Fault::kEglCreateContext,
                                                     after_display("init_egl, create ELG context fail"),
                                                     ANDROID_LOG_ERROR,
                                                     {Fn::kEglMakeCurrent},
                                                     true},
                                           StepFault{"MakeCurrent",
                                                     Fault::kEglMakeCurrent,
                                                     after_display("init_egl, make EGL current failed"),
                                                     ANDROID_LOG_ERROR,
                                                     {},
                                                     true}),
                         [](const ::testing::TestParamInfo<StepFault>& info) {
                           // GoogleTest builds the test's name from this, so each row's name must
                           // be unique and free of spaces and punctuation.
                           return std::string(info.param.name);
                         });

struct PbufferError {
  const char* name;
  EGLint code;
  const char* line;  // null: the code is not one that is reported
};
void PrintTo(const PbufferError& c, std::ostream* os) { *os << c.name; }

class OffscreenEglPbufferError : public OffscreenEgl, public ::testing::WithParamInterface<PbufferError> {};

// A failed pbuffer is reported for four codes and never stops the set-up:
// Mesa then makes the context current without a surface.
TEST_P(OffscreenEglPbufferError, IsReportedForKnownCodesAndSetUpGoesOn) {
  const PbufferError& error = GetParam();
  faults::arm(Fault::kEglCreatePbufferSurface);
  // Arming makes the call fail; this picks the error code that goes with the failure, which
  // decides whether a line is logged.
  faults::set_pbuffer_error(error.code);
  on_worker([&] {
    EXPECT_TRUE(init_egl());
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
    release_egl();
  });
  const auto lines = log_capture::lines();
  std::vector<LogLine> expected_tail;
  // Logged as INFO, not ERROR as for the config, context and make-current steps, since the set-up
  // carries on.
  if (error.line != nullptr) expected_tail.push_back({ANDROID_LOG_INFO, "WebRTC-SDK", error.line});
  expected_tail.push_back(kSuccess);
  // The 2 stands for the version and display lines. BadAlloc gives 2 + 2 = 4 lines, BadAttribute 2
  // + 1 = 3. The assertion also keeps begin() + 2 below within the vector.
  ASSERT_EQ(lines.size(), 2 + expected_tail.size());
  EXPECT_EQ(std::vector<LogLine>(lines.begin() + 2, lines.end()), expected_tail);
  EXPECT_EQ(faults::calls(Fn::kEglCreateContext), 1);
  EXPECT_EQ(faults::calls(Fn::kEglDestroySurface), 0) << "no surface to destroy";
  expect_released();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OffscreenEglPbufferError,
    ::testing::Values(PbufferError{"BadAlloc", EGL_BAD_ALLOC, "init_egl, EGL_BAD_ALLOC"},
                      PbufferError{"BadConfig", EGL_BAD_CONFIG, "init_egl, EGL_BAD_CONFIG"},
                      PbufferError{"BadMatch", EGL_BAD_MATCH, "init_egl, EGL_BAD_MATCH"},
                      PbufferError{"BadParameter", EGL_BAD_PARAMETER, "init_egl, EGL_BAD_PARAMETER"},
                      PbufferError{"BadAttribute", EGL_BAD_ATTRIBUTE, nullptr},
                      PbufferError{"NotInitialized", EGL_NOT_INITIALIZED, nullptr},
                      PbufferError{"BadSurface", EGL_BAD_SURFACE, nullptr}),
    [](const ::testing::TestParamInfo<PbufferError>& info) { return std::string(info.param.name); });

// With no matching config the surface step reports EGL's own error; the
// context step then decides, and Mesa accepts a config-less context.
TEST_F(OffscreenEgl, ChooseConfigWithNoMatchGoesOnWithANullConfig) {
  faults::arm_choose_config_no_match();
  // Declared outside the lambda so that the result can be compared with the log after the join.
  bool ok = false;
  on_worker([&] {
    ok = init_egl();
    if (ok) release_egl();
  });
  EXPECT_EQ(log_capture::count("init_egl, choose EGL config error"), 0);
  EXPECT_EQ(log_capture::count("init_egl, EGL_BAD_CONFIG"), 1);
  EXPECT_EQ(faults::calls(Fn::kEglCreateContext), 1);
  // Either outcome of the context step passes, as long as the success line appears exactly when
  // init_egl returned true.
  EXPECT_EQ(ok, log_capture::count(kSuccess.message) == 1);
  expect_released();
}

// A thread that already has a context current keeps that context's
// display: no other display is fetched or initialised.
TEST_F(OffscreenEgl, AlreadyCurrentThreadUsesTheCurrentDisplay) {
  on_worker([&] {
    faults::set_host_thread(true);
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(eglInitialize(display, nullptr, nullptr));
    const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    // A null config and no surfaces are enough to make a context current, so this set-up needs no
    // eglChooseConfig or pbuffer of its own.
    EGLContext own = eglCreateContext(display, static_cast<EGLConfig>(nullptr), EGL_NO_CONTEXT, attribs);
    ASSERT_NE(own, EGL_NO_CONTEXT);
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, own));
    faults::set_host_thread(false);

    EXPECT_TRUE(init_egl());
    EXPECT_EQ(faults::calls(Fn::kEglGetDisplay), 0);
    EXPECT_EQ(faults::calls(Fn::kEglInitialize), 0);
    EXPECT_EQ(eglGetCurrentDisplay(), display);
    release_egl();
    EXPECT_EQ(faults::calls(Fn::kEglReleaseThread), 0) << "the thread's EGL state was not ours";

    faults::set_host_thread(true);
    // The test made this context, so the test destroys it, under the host flag like its creation,
    // which keeps it out of the live count.
    eglDestroyContext(display, own);
    faults::set_host_thread(false);
  });
  // Index 1 rather than 2: with eglInitialize skipped there is no version line.
  EXPECT_EQ(log_capture::index_of(kSuccess.message), 1) << "display line, then success";
  expect_released();
}

TEST_F(OffscreenEgl, NoHostContextGivesAContextThatSharesNothing) {
  // Overrides the host context that SetUp stored, before init_egl reads it as the one to share
  // with.
  plugin.egl_context = EGL_NO_CONTEXT;
  on_worker([&] {
    ASSERT_TRUE(init_egl());
    EXPECT_EQ(glIsTexture(texture_), GL_FALSE);
    release_egl();
  });
  expect_released();
}

}  // namespace
