// Every failure the capture handles, injected through the whole path from
// the rendering event: its exact line, a stop that returns, nothing left
// behind, and a good capture once the fault is gone.
#include "capture_fixture.h"

namespace {

using faults::Fault;
using faults::Fn;

struct CaptureFault {
  // Becomes the suffix of the generated test's name, so it has to be unique among the rows and
  // made of characters gtest accepts there.
  const char* name;
  // Runs right before the event. A plain function pointer, so the rows can use template instances
  // and lambdas without captures.
  void (*arm)();
  int priority;
  // The whole message, compared for equality rather than as a substring.
  const char* line;
  bool thread_starts;   // a capture thread is created despite the fault
  bool still_captures;  // the fault is survivable and frames flow
  bool buffer_held;     // the image buffer exists after the event
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CaptureFault. A failing row then prints its name instead of raw bytes.
void PrintTo(const CaptureFault& c, std::ostream* os) { *os << c.name; }

class CaptureFaults : public CaptureFixture, public ::testing::WithParamInterface<CaptureFault> {};

TEST_P(CaptureFaults, LogsStopsCleanlyAndRecovers) {
  const CaptureFault& fault = GetParam();
  // Set before the fault, and not set again below, so a survivable fault has something to capture
  // and the recovery run shows the texture outlives ExitCapture().
  SetCaptureTexture(texture_pointer(pattern_texture(9)));
  log_capture::clear();
  fault.arm();
  fire();
  // Only rows that survive can wait for a frame; in the others none ever comes and the wait would
  // fail.
  if (fault.still_captures) {
    ASSERT_TRUE(recorder::wait_pushes(1));
  }
  // Sampled before ExitCapture(), because the stop frees the buffer and a later look would find
  // null in every row.
  const bool buffer_held_after_event = plugin.image_buffer != nullptr;
  ExitCapture();

  // Collected after the stop: a created thread has been joined by then, so its lines are complete.
  // Other lines may appear too, but the expected one must occur exactly once, neither lost nor
  // repeated.
  std::vector<LogLine> hits;
  for (const LogLine& l : log_capture::lines()) {
    if (l.message == fault.line) hits.push_back(l);
  }
  ASSERT_EQ(hits.size(), 1u) << fault.line;
  EXPECT_EQ(hits[0].priority, fault.priority);
  EXPECT_EQ(hits[0].tag, "WebRTC-SDK");
  // A thread that gave up during its setup still has to be joined. If pthread_create itself failed
  // there is no thread, and the count must stay 0.
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), fault.thread_starts ? 1 : 0);
  // This line marks the end of a capture that got going. With Initialize, for example, the thread
  // is joined once but leaves early, so the expected count is 0.
  EXPECT_EQ(log_capture::count("capture_thread_main exit"), fault.still_captures ? 1 : 0);
  if (!fault.still_captures) {
    EXPECT_EQ(recorder::snapshot().pushes, 0);
  }
  EXPECT_EQ(buffer_held_after_event, fault.buffer_held);
  expect_fully_stopped();

  // Kept for the closing printf, before faults::reset() and the second run can change the
  // counters.
  const int joins = faults::calls(Fn::kPthreadJoin);
  const int pushes_during_fault = recorder::snapshot().pushes;

  // The fault is gone: the next event captures normally.
  faults::reset();
  // The recorder is not reset between the two runs, so the wait is relative: after 4 frames under
  // the fault it asks for a fifth.
  const int pushes = recorder::snapshot().pushes;
  fire();
  ASSERT_TRUE(recorder::wait_pushes(pushes + 1));
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, 9), -1);
  ExitCapture();
  expect_fully_stopped();
  printf("fault %s: logged \"%s\" at priority %d, %d join(s), %d frame(s) under the fault, %d after it\n",
         fault.name, fault.line, hits[0].priority, joins, pushes_during_fault,
         recorder::snapshot().pushes - pushes);
}

// Four bytes per pixel. The ImageBuffer row picks the malloc to fail by this size, so it has to
// equal the plugin's request exactly or the fault is never hit.
constexpr size_t kImageBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// Binds the fault at compile time, which gives each row a function without arguments that fits
// CaptureFault::arm.
template <Fault kFault>
void arm() {
  faults::arm(kFault);
}

// Makes the pbuffer creation fail with a chosen EGL error. The plugin logs a different line for
// each of the four codes used below.
template <EGLint kError>
void arm_pbuffer_error() {
  faults::arm(Fault::kEglCreatePbufferSurface);
  faults::set_pbuffer_error(kError);
}

// The three flags that end a row are thread_starts, still_captures and buffer_held. True, false,
// true, as for Initialize, means one join, no frame, and a buffer held until the stop. The pbuffer
// and ThreadAttributes rows are all true, as capture goes on in spite of the logged line.
// ImageBuffer is all false: the buffer is allocated before the thread is created, so its failure
// leaves nothing to join.
INSTANTIATE_TEST_SUITE_P(
    EveryFailure, CaptureFaults,
    ::testing::Values(
        CaptureFault{"GetDisplay", arm<Fault::kEglGetDisplay>, ANDROID_LOG_INFO,
                     "init_egl, Unable get EGL display", true, false, true},
        CaptureFault{"Initialize", arm<Fault::kEglInitialize>, ANDROID_LOG_ERROR, "init_egl,Unable init EGL",
                     true, false, true},
        CaptureFault{"ChooseConfig", arm<Fault::kEglChooseConfig>, ANDROID_LOG_ERROR,
                     "init_egl, choose EGL config error", true, false, true},
        CaptureFault{"CreateContext", arm<Fault::kEglCreateContext>, ANDROID_LOG_ERROR,
                     "init_egl, create ELG context fail", true, false, true},
        CaptureFault{"MakeCurrent", arm<Fault::kEglMakeCurrent>, ANDROID_LOG_ERROR,
                     "init_egl, make EGL current failed", true, false, true},
        CaptureFault{"PbufferBadAlloc", arm_pbuffer_error<EGL_BAD_ALLOC>, ANDROID_LOG_INFO,
                     "init_egl, EGL_BAD_ALLOC", true, true, true},
        CaptureFault{"PbufferBadConfig", arm_pbuffer_error<EGL_BAD_CONFIG>, ANDROID_LOG_INFO,
                     "init_egl, EGL_BAD_CONFIG", true, true, true},
        CaptureFault{"PbufferBadMatch", arm_pbuffer_error<EGL_BAD_MATCH>, ANDROID_LOG_INFO,
                     "init_egl, EGL_BAD_MATCH", true, true, true},
        CaptureFault{"PbufferBadParameter", arm_pbuffer_error<EGL_BAD_PARAMETER>, ANDROID_LOG_INFO,
                     "init_egl, EGL_BAD_PARAMETER", true, true, true},
        CaptureFault{"ThreadAttributes", arm<Fault::kPthreadAttrInit>, ANDROID_LOG_ERROR,
                     "start_capture_thread: Failed to initialize thread attributes", true, true, true},
        // The buffer stays held until the stop frees it.
        CaptureFault{"ThreadCreate", arm<Fault::kPthreadCreate>, ANDROID_LOG_ERROR,
                     "start_capture_thread: Failed to create warp thread", false, false, true},
        CaptureFault{"ImageBuffer", [] { faults::arm_malloc_size(kImageBytes); }, ANDROID_LOG_ERROR,
                     "apply_image_buffer: Apply buffer fail", false, false, false},
        CaptureFault{"CallbackRecord", [] { faults::arm_malloc_size(sizeof(ClientCallbacks), 2); },
                     ANDROID_LOG_DEBUG, "capture_thread_main, Insufficient memory", true, false, true},
        CaptureFault{"ClientHandle", [] { faults::arm_malloc_size(sizeof(CorvaneWebRTCClient)); },
                     ANDROID_LOG_DEBUG, "capture_thread_main, Init WebRTC services fail", true, false, true}),
    [](const ::testing::TestParamInfo<CaptureFault>& info) { return std::string(info.param.name); });

}  // namespace
