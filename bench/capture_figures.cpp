/*
 * Measures the plugin's capture through a PluginSession and sets it beside plain read-back and
 * memcpy loops. Frames are time stamps in a FrameLog: most figures are differences between stamps,
 * or between counter and CPU clock readings taken around a window. Each measure function starts
 * captures with start_and_warm, so that first-use work stays outside, and stops them with the
 * session. If a capture delivers no frames, the function returns what it has gathered so far.
 * Results are vectors of samples, left for the caller to summarize.
 */
#include "capture_figures.h"

#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cvchat_plugin.h"
#include "interposers.h"
#include "stats.h"

namespace {

// The read-back and memcpy loops use this size, so the texture handed to measure_throughput has to
// have it for the three to be comparable.
constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr uint64_t kWarmupFrames = 20;
constexpr double kStartTimeout = 20.0;

// Frame intervals and throughput of frames [first, last] of a log.
void add_window(const FrameLog& log, uint64_t first, uint64_t last, FrameSeries* out) {
  // The count can run past the log's capacity, so the last index is held to the last slot that
  // exists.
  last = std::min<uint64_t>(last, log.capacity() - 1);
  if (last <= first) return;
  std::vector<double> round_ms;
  for (uint64_t i = first + 1; i <= last; ++i) {
    round_ms.push_back(static_cast<double>(log.at(i) - log.at(i - 1)) / 1e6);
  }
  out->frame_ms.insert(out->frame_ms.end(), round_ms.begin(), round_ms.end());
  // The two rates differ when frames stall: intervals of 10, 10 and 40 ms have a median of 10 ms,
  // or 100 fps, while 3 frames in 60 ms are 50 fps.
  const double median_ms = summarize(round_ms).median;
  if (median_ms > 0) out->round_median_fps.push_back(1e3 / median_ms);
  const double span = static_cast<double>(log.at(last) - log.at(first)) / 1e9;
  if (span > 0) out->round_fps.push_back(static_cast<double>(last - first) / span);
}

void add_loop(const FrameLog& log, FrameSeries* out) {
  const uint64_t n = std::min<uint64_t>(log.count(), log.capacity());
  // An interval needs two stamps, so a shorter log adds nothing.
  if (n >= 2) add_window(log, 0, n - 1, out);
}

// Gives 0 when the thread's clock cannot be read. Callers read it while the capture is still
// running, since the thread has to exist.
double thread_cpu_s(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// event_ns is set even when the warm-up fails; pass null if the start time is not wanted.
bool start_and_warm(PluginSession* session, int64_t* event_ns, uint64_t warmup) {
  const int64_t took = session->start();
  if (event_ns != nullptr) *event_ns = took;
  if (!plugin_frames().wait_count(warmup, kStartTimeout)) {
    fprintf(stderr, "bench: the capture delivered no frames\n");
    return false;
  }
  return true;
}

// Waits until frames since `first` number at least `frames` and span at
// least `seconds`; returns the index of the last frame of the window.
uint64_t wait_window(uint64_t first, uint64_t frames, double seconds) {
  const FrameLog& log = plugin_frames();
  const int64_t t0 = log.at(first);
  for (;;) {
    const uint64_t n = log.count();
    // Both conditions must hold. With first = 19 and frames = 200, the count has to reach 220,
    // which makes 219 the last index and gives 200 intervals. The count must already exceed first,
    // as the subtraction is unsigned.
    if (n - 1 - first >= frames && now_ns() - t0 >= static_cast<int64_t>(seconds * 1e9)) return n - 1;
    // A full log ends the window early, even if it is short of the time asked for.
    if (n >= log.capacity()) return log.capacity() - 1;
    usleep(1000);
  }
}

// Walks back from the newest stamp and stops at the first one that is not later than since_ns,
// which relies on rising stamps: for 10, 20, 30 and since_ns = 15 it returns 2.
uint64_t frames_after(const FrameLog& log, uint64_t frames, int64_t since_ns) {
  uint64_t after = 0;
  for (uint64_t i = std::min<uint64_t>(frames, log.capacity()); i > 0 && log.at(i - 1) > since_ns; --i) ++after;
  return after;
}

}  // namespace

ThroughputFigures measure_throughput(PluginSession* session, GLuint texture, const BenchLength& len) {
  ThroughputFigures f;
  // Shared by the read-back and memcpy loops; each window is added to f before the next loop uses
  // the log.
  FrameLog reference_log(1u << 21);
  const LoopLength loop_len = {len.seconds, len.min_frames};
  // With the defaults this is max(200, 1000), so plugin windows hold at least 1000 frames for the
  // allocation counts.
  const uint64_t plugin_frames_needed = std::max(len.min_frames, len.alloc_captures);

  auto plugin_window = [&]() {
    if (!start_and_warm(session, nullptr, kWarmupFrames)) return false;
    const FrameLog& log = plugin_frames();
    // The newest warm-up frame opens the window, so its own interval is left out.
    const uint64_t first = log.count() - 1;
    const uint64_t allocs0 = counters::capture_thread_allocations();
    const uint64_t plugin_allocs0 = counters::capture_thread_plugin_allocations();
    const uint64_t fbos0 = counters::framebuffers_generated();
    const double cpu0 = thread_cpu_s(plugin.capture_thread);
    const uint64_t last = wait_window(first, plugin_frames_needed, len.seconds);
    const double cpu1 = thread_cpu_s(plugin.capture_thread);
    // Read before stop(), so that the teardown's allocations stay out of the steady-state counts.
    f.capture_allocations += counters::capture_thread_allocations() - allocs0;
    f.plugin_allocations += counters::capture_thread_plugin_allocations() - plugin_allocs0;
    f.framebuffers_generated += counters::framebuffers_generated() - fbos0;
    // Capture went on while the counters were read, so the count is taken again and may exceed
    // last - first. The counts and CPU time are set against this number, the frame times against
    // last.
    const uint64_t frames_in_window = log.count() - 1 - first;
    f.steady_captures += frames_in_window;
    if (frames_in_window > 0) f.capture_cpu_us.push_back((cpu1 - cpu0) * 1e6 / frames_in_window);
    add_window(log, first, last, &f.plugin);
    session->stop();
    return true;
  };
  auto readback_window = [&]() {
    const ReadbackRun readback =
        run_readback_loop(session->host()->context(), texture, kWidth, kHeight, loop_len, &reference_log);
    // One failed loop leaves this false for the whole run.
    f.readback_ok &= readback.ok;
    f.readback_frames += readback.frames;
    f.readback_allocations += readback.allocations;
    add_loop(reference_log, &f.readback);
  };
  auto copy_window = [&]() {
    run_memcpy_loop(kWidth, kHeight, loop_len, &reference_log);
    add_loop(reference_log, &f.copy);
  };

  // Every other round runs in the opposite order, so that no figure always
  // follows the same one (a thread's teardown, a warm cache).
  for (int round = 0; round < len.rounds; ++round) {
    if (round % 2 == 0) {
      if (!plugin_window()) break;
      readback_window();
      copy_window();
    } else {
      copy_window();
      readback_window();
      if (!plugin_window()) break;
    }
  }
  return f;
}

StopFigures measure_stops(PluginSession* session, const BenchLength& len) {
  StopFigures f;
  constexpr uint64_t kPassesBeforeStop = 50;
  for (int cycle = 0; cycle < len.stop_cycles; ++cycle) {
    int64_t event_ns = 0;
    const uint64_t plugin_allocs0 = counters::plugin_allocations_anywhere();
    // 51 frames give the 50 intervals read below; the smallest last is then 50, and the loop
    // starts at i = 1 with a stamp before it.
    if (!start_and_warm(session, &event_ns, kPassesBeforeStop + 1)) break;
    f.start_event_us.push_back(static_cast<double>(event_ns) / 1e3);

    const FrameLog& log = plugin_frames();
    const uint64_t last = log.count() - 1;
    std::vector<double> recent;
    for (uint64_t i = last - kPassesBeforeStop + 1; i <= last; ++i) {
      recent.push_back(static_cast<double>(log.at(i) - log.at(i - 1)) / 1e6);
    }
    const double pass_ms = summarize(recent).median;

    const StopTiming t = session->stop();
    // Stored before the check below, so this vector can be longer than the timing vectors.
    f.plugin_allocations_per_cycle.push_back(
        static_cast<double>(counters::plugin_allocations_anywhere() - plugin_allocs0));
    // A destroy stamp outside the call does not belong to this stop, so the cycle adds no timings.
    if (t.destroy_ns < t.call_ns || t.destroy_ns > t.return_ns) continue;
    f.pass_ms.push_back(pass_ms);
    f.stop_ms.push_back(static_cast<double>(t.return_ns - t.call_ns) / 1e6);
    const double exit_ms = static_cast<double>(t.destroy_ns - t.call_ns) / 1e6;
    f.loop_exit_ms.push_back(exit_ms);
    // Expresses the wait in passes: an exit after 6 ms with a 4 ms pass is 1.5.
    f.loop_exit_passes.push_back(pass_ms > 0 ? exit_ms / pass_ms : 0);
    f.teardown_ms.push_back(static_cast<double>(t.return_ns - t.destroy_ns) / 1e6);
    f.frames_after_call.push_back(static_cast<double>(frames_after(log, t.frames, t.call_ns)));
    // The request needs a stamp of its own between call and destroy, so these two vectors may be
    // shorter than the others.
    if (t.request_ns >= t.call_ns && t.request_ns <= t.destroy_ns) {
      f.frames_after_request.push_back(static_cast<double>(frames_after(log, t.frames, t.request_ns)));
      f.request_us.push_back(static_cast<double>(t.request_ns - t.call_ns) / 1e3);
    }
  }
  return f;
}

HostCallFigures measure_host_calls(PluginSession* session, const BenchLength& len) {
  HostCallFigures f;
  const size_t n = static_cast<size_t>(len.host_calls);
  if (!start_and_warm(session, nullptr, kWarmupFrames)) return f;

  for (double ns : session->fire_ignored_events(len.host_calls)) f.ignored_event_us.push_back(ns / 1e3);

  void* texture = session->texture_pointer();
  f.set_texture_us.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Every call is timed singly, so each sample includes the cost of reading the clock; timer_us
    // shows how much that is.
    const int64_t t0 = now_ns();
    SetCaptureTexture(texture);
    f.set_texture_us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
  }

  f.init_ctx_us.reserve(n);
  f.timer_us.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t t0 = now_ns();
    CvchatRenderingEvent handler = InitCaptureCtx();
    const int64_t t1 = now_ns();
    // Makes the compiler treat the returned handler as used.
    asm volatile("" : : "r"(handler) : "memory");
    f.init_ctx_us.push_back(static_cast<double>(t1 - t0) / 1e3);
  }
  for (size_t i = 0; i < n; ++i) {
    const int64_t t0 = now_ns();
    // A compiler barrier stands where the call would be, leaving just the clock readings.
    asm volatile("" ::: "memory");
    f.timer_us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
  }
  session->stop();
  return f;
}

IdleFigures measure_idle(PluginSession* session, const BenchLength& len) {
  IdleFigures f;
  // One frame first, so that the capture thread is known to the counters.
  if (!start_and_warm(session, nullptr, 1)) return f;
  SetCaptureTexture(nullptr);
  // Gives a pass that began with the old texture time to end before the first slice.
  usleep(20000);

  constexpr int kSlices = 10;
  const useconds_t slice_us = static_cast<useconds_t>(len.seconds * 1e6 / kSlices);
  for (int i = 0; i < kSlices; ++i) {
    const int64_t t0 = now_ns();
    // Passes are counted by the capture thread's locks of the watched mutex instead of by frames.
    const uint64_t passes0 = counters::capture_thread_watched_locks();
    const double thread0 = thread_cpu_s(plugin.capture_thread);
    const double proc0 = process_cpu_s();
    usleep(slice_us);
    // usleep may sleep longer than asked, so the rates use the measured time and not slice_us.
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    f.passes_per_s.push_back(static_cast<double>(counters::capture_thread_watched_locks() - passes0) / wall);
    // CPU seconds per second of wall time: 0.05 s used in a 0.1 s slice is 0.5 of a core. The
    // process figure below includes this thread.
    f.capture_cpu_cores.push_back((thread_cpu_s(plugin.capture_thread) - thread0) / wall);
    f.process_cpu_cores.push_back((process_cpu_s() - proc0) / wall);
  }
  // Puts the session's texture back, so that the null one does not outlast this measurement.
  SetCaptureTexture(session->texture_pointer());
  session->stop();
  return f;
}
