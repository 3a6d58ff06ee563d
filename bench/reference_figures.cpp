/*
 * Streams the demo scene through the reference client and turns the measurements into report rows.
 * measure_reference_client checks what it needs, loads the timing proxy, starts the render thread,
 * takes a snapshot at each end of the window and shuts everything down before it evaluates the
 * push record. An early failure returns with ran false and the reason in note; without a browser
 * only the push figures are filled in. add_reference_rows follows the same three outcomes.
 */
#include "reference_figures.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "browser_driver.h"
#include "cvchat_plugin.h"
#include "frame_log.h"
#include "render_thread.h"
#include "rows.h"
#include "stats.h"
#include "stream_report.h"
#include "thread_cpu.h"
#include "timed_pushes.h"

namespace {

// The values index the five-element CPU arrays of cpu_between and its caller, so a new kind means
// enlarging those too.
enum class ThreadKind { kSender, kCapture, kRender, kGl, kBench };
// Thread ids are tested before names, and the main thread is the one whose id equals the process
// id. Whatever is not recognised counts as the client's, so a new helper thread in the benchmark
// would inflate the sender's CPU unless it is listed here.
ThreadKind classify(int tid, const std::string& name, int capture_tid) {
  if (tid == capture_tid) return ThreadKind::kCapture;
  if (tid == getpid()) return ThreadKind::kBench;
  if (name == "cvchat-render") return ThreadKind::kRender;
  if (name.compare(0, 8, "llvmpipe") == 0) return ThreadKind::kGl;
  return ThreadKind::kSender;
}

struct Snapshot {
  std::map<int, ThreadCpu> threads;
  uint64_t pushes = 0;
  int64_t mono_ns = 0;
};

// The three readings are taken one after another, not at one instant; the gap is small against a
// window of seconds.
Snapshot snapshot() {
  Snapshot s;
  s.threads = thread_cpu_times();
  s.pushes = timed_push_count();
  s.mono_ns = now_ns();
  return s;
}

// Adds up the CPU seconds per kind between two snapshots. A thread at 2.0 s in a and 2.3 s in b
// adds 0.3; one that is new in b adds all its time; one that ended before b adds nothing.
void cpu_between(const Snapshot& a, const Snapshot& b, int capture_tid, double out_s[5]) {
  for (int i = 0; i < 5; ++i) out_s[i] = 0;
  for (const auto& [tid, t] : b.threads) {
    auto before = a.threads.find(tid);
    const int64_t start = before != a.threads.end() ? before->second.ns : 0;
    out_s[static_cast<int>(classify(tid, t.name, capture_tid))] += static_cast<double>(t.ns - start) / 1e9;
  }
}

}  // namespace

ReferenceFigures measure_reference_client(const ReferenceOptions& options) {
  ReferenceFigures f;
  const std::string library = options.library_dir + "/libcorvanewebrtc.so";
  if (access(library.c_str(), R_OK) != 0) {
    f.note = "not built (" + library + " missing)";
    return f;
  }
  // RTLD_NOLOAD only asks whether the library is already loaded. A hit still takes a reference,
  // which the dlclose gives back.
  void* probe = dlopen(BENCH_COUNTING_CLIENT, RTLD_NOW | RTLD_NOLOAD);
  if (probe != nullptr) {
    dlclose(probe);
    f.note = "skipped: the counting client is still loaded";
    return f;
  }
  const int port = free_loopback_port();
  if (port == 0) {
    f.note = "no free loopback port";
    return f;
  }
  // The port and the library path are set before the proxy is loaded and the capture starts, so
  // that both are in place when the client is created.
  setenv("CORVANE_SIGNALLING_PORT", std::to_string(port).c_str(), 1);
  set_reference_client_path(library);
  void* proxy = dlopen(BENCH_TIMING_PROXY, RTLD_NOW | RTLD_LOCAL);
  if (proxy == nullptr) {
    f.note = std::string("timing proxy: ") + dlerror();
    return f;
  }
  TimedPushes& record = *timed_pushes();  // allocated before any capture

  RenderThread render;
  render.fps = 30;
  if (!render_thread_start(&render)) {
    f.note = "the demo scene's render thread did not start";
    dlclose(proxy);
    return f;
  }
  f.ran = true;
  // Waits at most 20 s, checking every 50 ms. After a timeout the run goes on, and a browser that
  // cannot connect is then reported through why.
  const int64_t listen_deadline = now_ns() + 20000000000LL;
  while (!port_listens(port) && now_ns() < listen_deadline) usleep(50000);

  Snapshot start, end;
  std::string why;
  const std::string out_path = "/tmp/cvchat_bench_arrivals_" + std::to_string(getpid()) + ".txt";
  if (options.browser_driver.empty()) {
    f.note = "no browser driver given: push_frame cost with nobody watching";
    start = snapshot();
    usleep(static_cast<useconds_t>(options.seconds * 1e6));
    end = snapshot();
  } else if (run_browser_driver(
                 options.browser_driver, port, options.seconds, out_path, [&] { start = snapshot(); },
                 [&] { end = snapshot(); }, &why)) {
    f.watched = true;
  } else {
    f.note = why;
  }
  // The capture ends before the render thread stops and the proxy is unloaded: a capture still
  // running would call into unmapped code and change the record while it is read.
  ExitCapture();
  render_thread_stop(&render);
  dlclose(proxy);

  f.pushes = end.pushes - start.pushes;
  f.unreadable_pushes = record.unreadable_pushes;
  if (end.pushes > start.pushes) {
    // Costs are kept only for the first kMaxTimedPushes pushes, so the index is clipped. Snapshots
    // at 300 and 600 pushes select entries 300 to 599.
    const uint64_t last = std::min<uint64_t>(end.pushes, kMaxTimedPushes);
    for (uint64_t i = start.pushes; i < last; ++i) f.push_us.push_back(record.cost_ns[i] / 1e3);
  }
  if (f.watched) {
    // Has to come before the sums below, which use the rates and the window length it fills in.
    read_stream_report(out_path, record, &f);
    unlink(out_path.c_str());
    double cpu[5];
    cpu_between(start, end, record.capture_tid, cpu);
    const double wall = static_cast<double>(end.mono_ns - start.mono_ns) / 1e9;
    // At 29.5 fps over 10 s this is 295 frames, so 1.18 s of sender CPU comes to 4 ms a frame.
    // With no frames sent the per-frame figures stay 0.
    const double frames_sent = f.sent_fps * f.window_s;
    if (frames_sent > 0) {
      f.sender_cpu_ms_per_frame = cpu[static_cast<int>(ThreadKind::kSender)] * 1e3 / frames_sent;
      double all = 0;
      for (double c : cpu) all += c;
      f.process_cpu_ms_per_frame = all * 1e3 / frames_sent;
    }
    // CPU seconds per second of wall time: 0.5 s over a 10 s window is 0.05 cores.
    if (wall > 0) f.capture_cpu_cores = cpu[static_cast<int>(ThreadKind::kCapture)] / wall;
    // The frames the client took are its slowest pushes (copy and hand-off).
    const size_t taken = static_cast<size_t>(f.encoded_fps * f.window_s + 0.5);
    if (taken > 0 && taken <= f.push_us.size()) {
      // Sorts a copy, so push_us keeps the order of the calls. If more frames were taken than
      // costs recorded, taken_push_us stays empty.
      std::vector<double> sorted = f.push_us;
      std::sort(sorted.begin(), sorted.end());
      f.taken_push_us.assign(sorted.end() - static_cast<long>(taken), sorted.end());
    }
  }
  return f;
}

void add_reference_rows(const ReferenceFigures& f, std::vector<Row>* rows) {
  // A single row carries the reason, so the report shows that the figure was tried.
  if (!f.ran) {
    Row r;
    r.id = "reference_client";
    r.figure = "6 reference client: " + f.note;
    rows->push_back(r);
    return;
  }
  Row push = sample_row("ref_push_us", "6 push_frame cost, reference client (median)", "us", f.push_us,
                        Better::kLower);
  rows->push_back(push);
  Row p99;
  p99.id = "ref_push_p99_us";
  p99.figure = "6 push_frame cost, reference client (p99)";
  p99.unit = "us";
  // Reuses the spread that sample_row worked out for the row above.
  p99.value = push.spread.p99;
  p99.better = Better::kLower;
  rows->push_back(p99);
  if (!f.taken_push_us.empty()) {
    rows->push_back(sample_row("ref_push_taken_us", "6 push_frame cost, frames taken (copy)", "us",
                               f.taken_push_us, Better::kLower));
  }
  if (!f.watched) {
    Row r;
    r.id = "reference_stream";
    r.figure = "6 stream not measured: " + f.note;
    rows->push_back(r);
    return;
  }
  // The 30 is the frame rate that measure_reference_client gives the render thread; keep the two
  // equal. 27 fps gives a ratio of 0.9.
  auto rate = [&](const char* id, const char* figure, double fps) {
    Row r;
    r.id = id;
    r.figure = figure;
    r.unit = "fps";
    r.value = fps;
    r.has_reference = true;
    r.reference = 30;
    r.reference_label = "fps rendered";
    r.has_ratio = true;
    r.ratio = fps / 30;
    r.better = Better::kHigher;
    return r;
  };
  rows->push_back(rate("ref_encoded_fps", "6 frames encoded, 1280x960", f.encoded_fps));
  rows->push_back(rate("ref_sent_fps", "6 frames sent", f.sent_fps));
  rows->push_back(rate("ref_decoded_fps", "6 frames decoded by the browser", f.decoded_fps));

  const Summary g = summarize(f.glass_ms);
  Row p50 = sample_row("glass_p50_ms", "6 glass-to-glass, first push to display (p50)", "ms", f.glass_ms,
                       Better::kLower);
  // A frame is shown on a display refresh: the latency of one frame is
  // only known to about one 60 Hz period.
  constexpr double kRefreshMs = 1000.0 / 60;
  // The noise is relative and never below one refresh: at a median of 50 ms that floor is 16.7 /
  // 50, about 0.33. A zero median gives 0 instead of a division by zero.
  p50.noise = g.median > 0 ? std::max(p50.noise, kRefreshMs / g.median) : 0;
  p50.target = "< 100 ms";
  // With no frames timed the target counts as missed, not as met.
  p50.met = g.count > 0 && g.median < 100 ? Met::kYes : Met::kNo;
  rows->push_back(p50);
  Row p95;
  p95.id = "glass_p95_ms";
  p95.figure = "6 glass-to-glass, first push to display (p95)";
  p95.unit = "ms";
  p95.value = g.p95;
  // Only the refresh period enters here: a p95 of 100 ms gives about 0.17.
  p95.noise = g.p95 > 0 ? kRefreshMs / g.p95 : 0;
  p95.target = "< 200 ms";
  p95.met = g.count > 0 && g.p95 < 200 ? Met::kYes : Met::kNo;
  p95.better = Better::kLower;
  rows->push_back(p95);
  Row receive = sample_row("glass_receive_ms", "6 first push to Chrome receiveTime (p50, indicative)", "ms",
                           f.receive_ms, Better::kLower);
  receive.compare = Compare::kNone;
  rows->push_back(receive);

  Row frames;
  frames.id = "glass_frames";
  frames.figure = "6 frames timed / unreadable, inconsistent numbers";
  frames.value = static_cast<double>(g.count);
  frames.has_reference = true;
  // The number is the sum and the label shows its parts: 3 unreadable and 1 inconsistent give 4
  // and "(3 + 1)".
  frames.reference = f.unreadable + f.inconsistent;
  frames.reference_label = "(" + std::to_string(f.unreadable) + " + " + std::to_string(f.inconsistent) + ")";
  rows->push_back(frames);

  Row torn;
  torn.id = "ref_unreadable_pushes";
  torn.figure = "6 pushed frames with an unreadable number (torn)";
  torn.value = static_cast<double>(f.unreadable_pushes);
  torn.has_reference = true;
  torn.reference = static_cast<double>(f.pushes);
  torn.reference_label = "pushes";
  rows->push_back(torn);

  Row sender;
  sender.id = "ref_sender_cpu_ms";
  sender.figure = "6 sender CPU per frame sent (client threads)";
  sender.unit = "ms";
  sender.value = f.sender_cpu_ms_per_frame;
  sender.has_reference = true;
  // The process total includes the sender's own share, so the two numbers must not be added.
  sender.reference = f.process_cpu_ms_per_frame;
  sender.reference_label = "ms whole process";
  sender.better = Better::kLower;
  rows->push_back(sender);
  Row capture;
  capture.id = "ref_capture_cpu";
  capture.figure = "6 capture thread CPU while streaming";
  capture.unit = "cores";
  capture.value = f.capture_cpu_cores;
  rows->push_back(capture);
  Row clock;
  clock.id = "ref_clock_offset_ms";
  clock.figure = "6 page clock minus wall clock";
  clock.unit = "ms";
  clock.value = f.clock_offset_ms;
  rows->push_back(clock);
}
