// The capture's lifecycle at its edges: an unload while the client still
// holds its callback record, a stop from the capture thread itself, an
// unload during set-up, an unload while another thread stops, and a stop
// racing the rendering event. The plugin is loaded as a library (the test
// build, whose platform calls go through the fault layer), so that it can
// be closed, and pauses open the window each scenario needs. A watchdog
// names a scenario that hangs; every scenario ends with a stop that must
// leave no capture thread and nothing held.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cvchat_plugin.h"
#include "fault_injection.h"
#include "host_harness.h"
#include "log_capture.h"
#include "plugin_library.h"
#include "standin_loader.h"
#include "standin_recorder.h"
#include "wait_until.h"
#include "watchdog.h"

namespace {

using faults::Fn;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr uint8_t kSeed = 0x3C;

bool plugin_loaded() { return library_loaded(CVCHAT_FAULT_PLUGIN_PATH); }

bool wait_line(const std::string& message, int count = 1, std::chrono::milliseconds timeout = 20s) {
  return wait_until([&] { return log_capture::count(message) >= count; }, timeout);
}

// The stop that the self-stopping stand-in calls, set per scenario; the
// stand-in's hook takes a plain function.
std::atomic<void (*)()> g_client_stop{nullptr};
void client_stop() { g_client_stop.load()(); }

struct Edge;

class LifecycleEdge : public ::testing::TestWithParam<Edge> {
 protected:
  void SetUp() override;
  void TearDown() override;

  void start_capture() {
    lib_.set_texture(texture_pointer());
    host_->fire_event(lib_.init());
  }
  void* texture_pointer() const {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(0xC0DE000000000000ull) | texture_);
  }
  bool exit_requested() {
    pthread_mutex_lock(&lib_.state->mutex);
    const bool requested = lib_.state->exit_requested;
    pthread_mutex_unlock(&lib_.state->mutex);
    return requested;
  }
  // A handle for the rest of the scenario after the test closed its own.
  void reopen() { ASSERT_TRUE(lib_.open(CVCHAT_FAULT_PLUGIN_PATH)) << dlerror(); }

  std::unique_ptr<Watchdog> dog_;
  std::unique_ptr<HostHarness> host_;
  PluginLibrary lib_;
  GLuint texture_ = 0;
  void* standin_ = nullptr;

 public:
  // Scenario bodies, named in the table below.
  void unload_while_the_client_holds_its_record();
  void stop_from_push_frame(bool through_exit_capture);
  void unload_during_set_up();
  void unload_while_another_thread_stops();
  void event_then_racing_stop();
  void stop_then_racing_event();
};

struct Edge {
  const char* name;
  const char* variant;  // the stand-in client the plugin finds
  void (*run)(LifecycleEdge* test);
};
void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

void LifecycleEdge::SetUp() {
  dog_.reset(new Watchdog(GetParam().name, 60s));
  log_capture::install();
  faults::reset();
  faults::mark_host_thread();
  recorder::reset();
  g_client_stop = nullptr;
  host_.reset(new HostHarness());
  texture_ = host_->make_pattern_texture(kWidth, kHeight, kSeed);
  standin_ = open_standin(GetParam().variant);
  ASSERT_NE(standin_, nullptr) << dlerror();
  ASSERT_TRUE(lib_.open(CVCHAT_FAULT_PLUGIN_PATH)) << dlerror();
  faults::count_passes_on(&lib_.state->mutex);
  log_capture::clear();
}

void LifecycleEdge::TearDown() {
  dog_->step("the final stop");
  recorder::open_destroy_gate();
  for (Fn fn : {Fn::kDlopen, Fn::kPthreadCreate, Fn::kPthreadJoin}) faults::resume(fn);
  if (lib_.handle == nullptr) reopen();
  lib_.exit_capture();

  EXPECT_EQ(faults::calls(Fn::kPthreadCreate), faults::calls(Fn::kPthreadJoin))
      << "every capture thread started was joined once";
  EXPECT_TRUE(faults::wait_started_threads_gone())
      << faults::started_threads_alive() << " capture thread(s) left";
  EXPECT_EQ(lib_.state->image_buffer, nullptr);
  EXPECT_TRUE(exit_requested());
  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_EQ(s.creates, s.destroys);
  EXPECT_EQ(faults::live_egl_contexts(), 0);
  EXPECT_EQ(faults::live_framebuffers(), 0);
  for (const LogLine& line : log_capture::lines()) EXPECT_LT(line.priority, ANDROID_LOG_ERROR) << line;
  EXPECT_EQ(log_capture::count("capture_thread_main start"), faults::calls(Fn::kPthreadCreate));
  EXPECT_EQ(log_capture::count("capture_thread_main exit"), faults::calls(Fn::kPthreadCreate));

  lib_.set_texture(nullptr);
  lib_.close();
  EXPECT_TRUE(plugin_loaded()) << "a library that started a capture stays mapped";
  host_->delete_texture(texture_);
  host_.reset();
  dlclose(standin_);
  EXPECT_FALSE(standin_loaded(GetParam().variant)) << "a client kept its library reference";
  faults::reset();
  dog_.reset();
}

TEST_P(LifecycleEdge, EndsWithNothingHeldAndNoThreadLeft) {
  GetParam().run(this);
  printf("scenario %s: %d capture thread(s) started and joined, %d frame(s), %d client(s) destroyed\n",
         GetParam().name, faults::calls(Fn::kPthreadCreate), recorder::snapshot().pushes,
         recorder::snapshot().destroys);
}

// 1. The unload during a capture leaves the client alone; the client that
// kept its record reads it in destroy, which the stop makes before the
// record is freed (AddressSanitizer would report the read otherwise).
void LifecycleEdge::unload_while_the_client_holds_its_record() {
  start_capture();
  dog_->step("frames before the unload");
  ASSERT_TRUE(recorder::wait_pushes(2));
  dog_->step("dlclose during the capture");
  lib_.close();
  EXPECT_TRUE(plugin_loaded());
  dog_->step("frames after the unload");
  EXPECT_TRUE(recorder::wait_pushes(recorder::snapshot().pushes + 2)) << "the capture runs on";
  EXPECT_EQ(recorder::snapshot().destroys, 0);

  reopen();
  dog_->step("ExitCapture through a new handle");
  lib_.exit_capture();
  const recorder::Snapshot s = recorder::snapshot();
  EXPECT_EQ(s.destroys, 1);
  ASSERT_NE(s.created_with_handler, nullptr);
  EXPECT_EQ(s.destroy_read_handler, s.created_with_handler) << "the record was intact when destroy read it";
  EXPECT_EQ(log_capture::count("connect_to_services_success"), 1);
}

// 2. A stop made by the client on the capture thread only asks the loop to
// end: no self-join, the buffer it is reading stays, the thread tears down
// after that pass, and events are ignored until a stop from another
// thread joins it.
void LifecycleEdge::stop_from_push_frame(bool through_exit_capture) {
  g_client_stop = through_exit_capture ? lib_.exit_capture : lib_.exit_thread;
  recorder::set_stop_from_client(client_stop);
  start_capture();
  dog_->step("the capture thread stopping itself from push_frame");
  ASSERT_TRUE(wait_line("capture_thread_main exit"));
  const recorder::Snapshot s = recorder::snapshot();
  // The request is read at the start of the next pass, which still
  // captures (and asks again) before the loop ends.
  EXPECT_EQ(s.pushes, 2) << "the loop ends after the pass that saw the request";
  EXPECT_EQ(s.destroys, 1);
  EXPECT_EQ(first_pattern_mismatch(recorder::last_frame(), kWidth, kHeight, kSeed), -1)
      << "the frame stayed readable after the stop returned";
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 0) << "the thread did not join itself";
  EXPECT_EQ(log_capture::count("exit_capture_thread exit"), 2) << "each of the client's stops returned";
  EXPECT_NE(lib_.state->image_buffer, nullptr) << "freed only by the stop that joins";
  EXPECT_TRUE(exit_requested());

  dog_->step("an event before the joining stop");
  host_->fire_event(lib_.init());
  EXPECT_EQ(faults::calls(Fn::kPthreadCreate), 1) << "no second thread beside the unjoined one";
  EXPECT_EQ(log_capture::count("initEglCtx: capture thread already running, event ignored"), 1);

  dog_->step("the stop from a host thread");
  g_client_stop = nullptr;
  lib_.exit_capture();
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 1);
  EXPECT_EQ(lib_.state->image_buffer, nullptr);
}

// 3. An unload that begins while the capture thread is still setting up,
// held just before it opens the client library: dlclose returns at once and
// the set-up goes on.
void LifecycleEdge::unload_during_set_up() {
  faults::pause(Fn::kDlopen);
  start_capture();
  dog_->step("the capture thread reaching dlopen");
  ASSERT_TRUE(faults::wait_paused(Fn::kDlopen));
  dog_->step("dlclose while set-up is held");
  lib_.close();
  EXPECT_TRUE(plugin_loaded());
  faults::resume(Fn::kDlopen);
  dog_->step("frames after the unload");
  EXPECT_TRUE(recorder::wait_pushes(2));
  reopen();
  dog_->step("ExitCapture through a new handle");
  lib_.exit_capture();
  EXPECT_EQ(recorder::snapshot().destroys, 1);
}

// 4. An unload while another thread is inside ExitCapture, joining a
// capture thread held in the client's slow destroy: dlclose returns while
// that stop is still under way, and the stop then completes.
void LifecycleEdge::unload_while_another_thread_stops() {
  recorder::close_destroy_gate();
  start_capture();
  dog_->step("frames before the stop");
  ASSERT_TRUE(recorder::wait_pushes(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    lib_.exit_capture();
    stopped = true;
  });
  dog_->step("the stop reaching the client's destroy");
  EXPECT_TRUE(recorder::wait_destroy_entered());
  EXPECT_TRUE(faults::wait_calls(Fn::kPthreadJoin, 1));
  dog_->step("dlclose while another thread stops");
  lib_.close();
  EXPECT_TRUE(plugin_loaded());
  EXPECT_FALSE(stopped) << "the stop is still waiting for the client's destroy";
  recorder::open_destroy_gate();
  dog_->step("the other thread's stop");
  stopper.join();
  EXPECT_EQ(recorder::snapshot().destroys, 1);
}

// 5a. The event starts first: it is held at the thread's creation while a
// stop comes from another thread. The stop waits for the start and then
// ends the capture it started; its request is not lost.
void LifecycleEdge::event_then_racing_stop() {
  faults::pause(Fn::kPthreadCreate);
  lib_.set_texture(texture_pointer());
  std::thread render([&] { host_->fire_event(lib_.init()); });
  dog_->step("the event reaching pthread_create");
  EXPECT_TRUE(faults::wait_paused(Fn::kPthreadCreate));
  std::thread stopper([&] { lib_.exit_capture(); });
  dog_->step("the racing stop's first line");
  EXPECT_TRUE(wait_line("exit_capture_thread start"));
  faults::resume(Fn::kPthreadCreate);
  dog_->step("the event and the stop");
  render.join();
  stopper.join();
  EXPECT_EQ(faults::calls(Fn::kPthreadCreate), 1);
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 1) << "the stop ended the capture that the event started";
  EXPECT_TRUE(faults::wait_started_threads_gone());
  EXPECT_EQ(lib_.state->image_buffer, nullptr);
  EXPECT_EQ(recorder::snapshot().creates, recorder::snapshot().destroys);
}

// 5b. The stop comes first: it is held just before its join while the
// event fires. The event waits for the stop and then starts a capture of
// its own, which runs until the final stop.
void LifecycleEdge::stop_then_racing_event() {
  start_capture();
  dog_->step("frames before the stop");
  ASSERT_TRUE(recorder::wait_pushes(1));
  faults::pause(Fn::kPthreadJoin);
  std::thread stopper([&] { lib_.exit_capture(); });
  dog_->step("the stop reaching pthread_join");
  EXPECT_TRUE(faults::wait_paused(Fn::kPthreadJoin));
  std::thread render([&] { host_->fire_event(lib_.init()); });
  faults::resume(Fn::kPthreadJoin);
  dog_->step("the stop and the event");
  stopper.join();
  render.join();
  EXPECT_EQ(log_capture::count("initEglCtx: capture thread already running, event ignored"), 0);
  EXPECT_EQ(faults::calls(Fn::kPthreadCreate), 2) << "the event after the stop started a new capture";
  EXPECT_EQ(faults::calls(Fn::kPthreadJoin), 1);
  EXPECT_FALSE(exit_requested()) << "the new capture runs";
  const int pushes = recorder::snapshot().pushes;
  dog_->step("frames from the new capture");
  EXPECT_TRUE(recorder::wait_pushes(pushes + 2));
  EXPECT_EQ(recorder::snapshot().creates, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LifecycleEdge,
    ::testing::Values(
        Edge{"UnloadWhileTheClientHoldsItsRecord", "reads_callbacks",
             [](LifecycleEdge* t) { t->unload_while_the_client_holds_its_record(); }},
        Edge{"ExitCaptureFromPushFrame", "stops_itself",
             [](LifecycleEdge* t) { t->stop_from_push_frame(true); }},
        Edge{"ExitCaptureThreadFromPushFrame", "stops_itself",
             [](LifecycleEdge* t) { t->stop_from_push_frame(false); }},
        Edge{"UnloadDuringSetUp", "complete", [](LifecycleEdge* t) { t->unload_during_set_up(); }},
        Edge{"UnloadWhileAnotherThreadStops", "slow_destroy",
             [](LifecycleEdge* t) { t->unload_while_another_thread_stops(); }},
        Edge{"EventThenRacingStop", "complete", [](LifecycleEdge* t) { t->event_then_racing_stop(); }},
        Edge{"StopThenRacingEvent", "complete", [](LifecycleEdge* t) { t->stop_then_racing_event(); }}),
    [](const ::testing::TestParamInfo<Edge>& info) { return std::string(info.param.name); });

}  // namespace
