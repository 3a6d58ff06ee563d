#include "stream_run.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "browser_driver.h"
#include "cvchat_plugin.h"
#include "frame_log.h"
#include "interposers.h"
#include "loopback.h"
#include "micro_benchmarks.h"
#include "render_thread.h"
#include "scene.h"
#include "scene_json.h"
#include "wait_until.h"

namespace {

constexpr size_t kMaxPushes = 1u << 21;
constexpr size_t kMaxFrames = 1u << 16;  // frame numbers timed: 36 minutes at 30 fps
constexpr int kRenderedFps = 30;

// Written on the capture thread into storage allocated before the capture
// starts; read after it has been joined, or count alone while it runs.
struct PushRecord {
  std::vector<int32_t> cost_ns = std::vector<int32_t>(kMaxPushes);
  std::vector<uint8_t> taken = std::vector<uint8_t>(kMaxPushes);
  std::vector<int64_t> first_push_ns = std::vector<int64_t>(kMaxFrames);  // CLOCK_REALTIME; 0: never
  uint64_t count = 0;
  int capture_tid = 0;
  uint64_t unreadable = 0;
  int64_t candidate = -1;  // the frame number being confirmed
  int candidate_pushes = 0;
  int64_t candidate_ns = 0;
  int64_t last_confirmed = -1;
};
PushRecord* g_record = nullptr;

int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t push_count() {
  return g_record != nullptr ? __atomic_load_n(&g_record->count, __ATOMIC_ACQUIRE) : 0;
}

// CPU time (schedstat) of each thread of this process, by kind.
enum Kind { kSender, kCapture, kRender, kGl, kBench, kKinds };
const char* const kKindNames[kKinds] = {"sender", "capture", "render", "gl", "bench"};
struct CpuSnapshot {
  std::map<int, std::pair<Kind, int64_t>> threads;
  int64_t mono_ns = 0;
};

CpuSnapshot cpu_snapshot(int capture_tid) {
  CpuSnapshot s;
  s.mono_ns = now_ns();
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return s;
  while (dirent* e = readdir(dir)) {
    const int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    char path[64], name[64] = {0};
    long long ns = 0;
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    if (FILE* f = fopen(path, "r")) {
      if (fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
      fclose(f);
    }
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    if (FILE* f = fopen(path, "r")) {
      if (fscanf(f, "%lld", &ns) != 1) ns = 0;
      fclose(f);
    }
    const std::string comm(name);
    Kind kind = kSender;  // the client library's threads: encoder, network, control
    if (tid == capture_tid)
      kind = kCapture;
    else if (tid == getpid())
      kind = kBench;
    else if (comm.compare(0, 13, "cvchat-render") == 0)
      kind = kRender;
    else if (comm.compare(0, 8, "llvmpipe") == 0)
      kind = kGl;
    s.threads[tid] = {kind, ns};
  }
  closedir(dir);
  return s;
}

void write_cpu(const CpuSnapshot& a, const CpuSnapshot& b, JsonOut* out) {
  double by_kind[kKinds] = {0};
  for (const auto& [tid, entry] : b.threads) {
    auto before = a.threads.find(tid);
    const int64_t start = before != a.threads.end() ? before->second.second : 0;
    by_kind[entry.first] += static_cast<double>(entry.second - start) / 1e9;
  }
  out->key("cpu_s").open_object();
  for (int k = 0; k < kKinds; ++k) out->field(kKindNames[k], by_kind[k]);
  out->close_object();
  out->field("cpu_wall_s", static_cast<double>(b.mono_ns - a.mono_ns) / 1e9);
}

// What the driver saw, from its --out file; times in epoch ms.
struct Watched {
  double clock_offset_ms = 0;
  std::vector<std::vector<double>> stats, decoded;
  std::vector<double> counter, presentation_ms, expected_ms;
};

bool read_watched(const std::string& path, Watched* w) {
  FILE* in = fopen(path.c_str(), "r");
  if (in == nullptr) return false;
  char line[4096];
  while (fgets(line, sizeof line, in) != nullptr) {
    std::vector<double> v;
    char* p = line;
    while (*p != '\0' && *p != ' ') ++p;
    const std::string tag(line, static_cast<size_t>(p - line));
    for (char* end = p;; p = end) {
      const double x = strtod(p, &end);
      if (end == p) break;
      v.push_back(x);
    }
    if (tag == "clock" && v.size() == 1) {
      w->clock_offset_ms = v[0];
    } else if (tag == "stats" && v.size() == 5) {
      w->stats.push_back(v);
    } else if (tag == "decoded" && v.size() == 2) {
      w->decoded.push_back(v);
    } else if (tag == "arrival" && v.size() == 2 + kCounterSegments) {
      w->presentation_ms.push_back(v[0]);
      w->expected_ms.push_back(v[1]);
      w->counter.push_back(static_cast<double>(scene_decode_counter(v.data() + 2)));
    }
  }
  fclose(in);
  return true;
}

void write_watched(const Watched& w, double epoch_ms, JsonOut* out) {
  auto relative = [&](std::vector<double> v) {
    for (double& x : v) x -= epoch_ms;
    return v;
  };
  out->field("clock_offset_ms", w.clock_offset_ms);
  out->key("arrivals").open_object();
  out->key("counter").nums(w.counter);
  out->key("presentation_ms").nums(relative(w.presentation_ms));
  out->key("expected_display_ms").nums(relative(w.expected_ms));
  out->close_object();
  const char* const stat_names[5] = {"t_ms", "frames_received", "frames_accepted", "frames_encoded",
                                     "frames_sent"};
  out->key("sender_stats").open_object();
  for (int k = 0; k < 5; ++k) {
    std::vector<double> column;
    for (const auto& row : w.stats) column.push_back(k == 0 ? row[0] - epoch_ms : row[k]);
    out->key(stat_names[k]).nums(column);
  }
  out->close_object();
  out->key("decoded").open_object();
  std::vector<double> t, frames;
  for (const auto& row : w.decoded) {
    t.push_back(row[0] - epoch_ms);
    frames.push_back(row[1]);
  }
  out->key("t_ms").nums(t);
  out->key("frames").nums(frames);
  out->close_object();
}

}  // namespace

// Hooks the timing proxy calls, on the capture thread.
extern "C" __attribute__((visibility("default"))) uint64_t bench_app_src_pushes() {
  return counters::app_src_pushes();
}

extern "C" __attribute__((visibility("default"))) void bench_on_timed_push(const uint8_t* rgba, int32_t width,
                                                                           int32_t height, int64_t cost_ns,
                                                                           int64_t start_realtime_ns,
                                                                           bool taken) {
  PushRecord* r = g_record;
  if (r == nullptr) return;
  const uint64_t n = __atomic_load_n(&r->count, __ATOMIC_RELAXED);
  if (n == 0) r->capture_tid = gettid();
  if (n < kMaxPushes) {
    r->cost_ns[n] = static_cast<int32_t>(cost_ns < INT32_MAX ? cost_ns : INT32_MAX);
    r->taken[n] = taken;
  }
  // A frame number counts as pushed once two pushes in a row carry it and
  // it follows the last one within a few numbers, or once it stayed for
  // many pushes: a frame read while the host drew it is not taken for a
  // new one.
  const int64_t counter = scene_read_counter(rgba, width, height);
  if (counter < 0) ++r->unreadable;
  if (counter != r->candidate) {
    r->candidate = counter;
    r->candidate_pushes = 0;
    r->candidate_ns = start_realtime_ns;
  }
  ++r->candidate_pushes;
  if (counter >= 0 && static_cast<uint64_t>(counter) < kMaxFrames && r->first_push_ns[counter] == 0) {
    const bool next =
        r->last_confirmed < 0 || (counter > r->last_confirmed && counter <= r->last_confirmed + 3);
    if ((next && r->candidate_pushes >= 2) || r->candidate_pushes >= 20) {
      r->first_push_ns[counter] = r->candidate_ns;
      r->last_confirmed = counter;
    }
  }
  __atomic_store_n(&r->count, n + 1, __ATOMIC_RELEASE);
}

namespace {

// The cost of each push inside the window, taken or dropped.
void write_pushes(const PushRecord& record, uint64_t pushes_start, uint64_t pushes_end, JsonOut* out) {
  out->key("pushes").open_object();
  std::vector<int32_t> taken_ns, dropped_ns;
  for (uint64_t i = pushes_start; i < pushes_end && i < kMaxPushes; ++i) {
    (record.taken[i] ? taken_ns : dropped_ns).push_back(record.cost_ns[i]);
  }
  out->key("taken_cost_ns").nums(taken_ns);
  out->key("dropped_cost_ns").nums(dropped_ns);
  out->field("unreadable_frames", record.unreadable);
  out->close_object();
}

// Frames whose rendering began from two seconds before the window on:
// enough to match everything presented inside it.
void write_frames(const std::vector<int64_t>& render_start_ns, const PushRecord& record, int64_t epoch_ns,
                  int64_t window_end_ns, JsonOut* out) {
  const double epoch_ms = static_cast<double>(epoch_ns) / 1e6;
  out->key("frames").open_object();
  std::vector<double> counter, start_ms, push_ms;
  for (size_t n = 0; n < kMaxFrames; ++n) {
    if (render_start_ns[n] == 0 || render_start_ns[n] < epoch_ns - 2000000000LL) continue;
    if (render_start_ns[n] > window_end_ns) break;
    counter.push_back(static_cast<double>(n));
    start_ms.push_back(static_cast<double>(render_start_ns[n]) / 1e6 - epoch_ms);
    push_ms.push_back(
        record.first_push_ns[n] != 0 ? static_cast<double>(record.first_push_ns[n]) / 1e6 - epoch_ms : NAN);
  }
  out->key("counter").nums(counter);
  out->key("render_start_ms").nums(start_ms);
  out->key("first_push_ms").nums(push_ms);
  out->close_object();
}

void write_cold_join(int starts, const std::vector<double>& join_ms, JsonOut* out) {
  out->key("cold_join").open_object();
  out->field("starts", starts);
  out->key("join_ms").nums(join_ms);
  out->close_object();
}

}  // namespace

void run_stream(const StreamOptions& options, JsonOut* out) {
  out->key("stream").open_object();
  auto skip = [&](const std::string& why) {
    say("stream figures skipped: %s", why.c_str());
    out->field("ran", false).field("note", why);
    out->close_object();
  };
  const std::string library = options.client_dir + "/libcorvanewebrtc.so";
  if (access(library.c_str(), R_OK) != 0) return skip(library + " missing");
  if (options.driver.empty()) return skip("no browser driver (node or chromium missing)");
  if (void* counting = dlopen(BENCH_COUNTING_CLIENT, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(counting);
    return skip("the counting client is still loaded");
  }
  const int port = free_loopback_port();
  if (port == 0) return skip("no free loopback port");
  setenv("CORVANE_SIGNALLING_PORT", std::to_string(port).c_str(), 1);
  setenv("CVCHAT_BENCH_REFERENCE_CLIENT", library.c_str(), 1);
  void* proxy = dlopen(BENCH_TIMING_PROXY, RTLD_NOW | RTLD_LOCAL);
  if (proxy == nullptr) return skip(std::string("timing proxy: ") + dlerror());
  auto untimed_push = reinterpret_cast<PushFn>(dlsym(proxy, "timing_proxy_untimed_push"));

  PushRecord record;
  g_record = &record;
  std::vector<int64_t> render_start_ns(kMaxFrames, 0);
  RenderThread render;
  render.fps = kRenderedFps;
  // The grain scene: it needs about the maximum bitrate, so the stream's
  // figures are taken at the rate a real picture costs, not at the flat
  // scene's few hundred kbit/s.
  render.scene_style = SceneStyle::kGrain;
  render.render_start_ns = render_start_ns.data();
  render.render_start_capacity = kMaxFrames;
  if (!render_thread_start(&render)) {
    g_record = nullptr;
    dlclose(proxy);
    return skip("the demo scene's render thread did not start");
  }
  wait_until([port] { return loopback_port_listens(port); }, std::chrono::seconds(20),
             std::chrono::milliseconds(50));

  const std::string out_path = "/tmp/cvchat_bench_watched_" + std::to_string(getpid()) + ".txt";
  BrowserDriver driver;
  CpuSnapshot cpu_start, cpu_end;
  uint64_t pushes_start = 0, pushes_end = 0;
  int64_t epoch_ns = 0, window_end_ns = 0;
  std::string why;
  std::string push_json;
  std::vector<std::string> driver_args = {"--url",     "http://127.0.0.1:" + std::to_string(port) + "/",
                                          "--seconds", std::to_string(options.seconds),
                                          "--out",     out_path,
                                          "--layout",  scene_layout_json()};
  if (!options.demo_host.empty()) {
    driver_args.insert(driver_args.end(), {"--demo", options.demo_host, "--lib-dir", options.client_dir});
  }
  bool stream_stopped = false;
  std::vector<double> cold_join_ms;
  if (!driver.start(options.driver, driver_args)) {
    why = "cannot start node";
  } else if (!driver.wait_for("window-start", 60)) {
    why = "the browser driver never saw the stream (see its stderr)";
  } else {
    say("stream: watching for %.0f s", options.seconds);
    epoch_ns = realtime_ns();
    pushes_start = push_count();
    cpu_start = cpu_snapshot(record.capture_tid);
    if (!driver.wait_for("window-end", options.seconds + 30)) {
      why = "the browser driver did not close its window";
    } else {
      window_end_ns = realtime_ns();
      pushes_end = push_count();
      cpu_end = cpu_snapshot(record.capture_tid);
      if (!driver.wait_for("written", 30)) why = "the browser driver wrote no results";
    }
    if (why.empty()) run_viewer_figures(&driver, port, options.viewers, out);
    if (why.empty() && untimed_push != nullptr) {
      // The capture stops reading (frame_index off its beat: the host
      // sets the texture every frame); the viewer keeps watching the
      // frames that the micro figure pushes.
      __atomic_store_n(&frame_index, 1, __ATOMIC_RELAXED);
      usleep(100000);
      say("stream: push_frame beside memcpy, %d calls each", options.push_repetitions);
      push_json = run_push_benchmarks(untimed_push, options.push_repetitions);
    }
    if (why.empty() && !options.demo_host.empty()) {
      // Nothing else streams meanwhile: the pages go, and this process's
      // sender stops, so that each fresh demo host has the CPUs to itself.
      driver.send("viewers 0");
      driver.wait_for("viewers", 60);
      ExitCapture();
      render_thread_stop(&render);
      g_record = nullptr;
      stream_stopped = true;
      say("stream: %d cold joins, each the first viewer of a fresh demo host", options.cold_starts);
      driver.send("cold-join " + std::to_string(options.cold_starts));
      std::string line;
      if (driver.wait_for("cold-join", 60.0 * options.cold_starts, &line)) {
        for (double ms : numbers_after(line)) cold_join_ms.push_back(ms >= 0 ? ms : NAN);
      }
    }
  }
  driver.finish(15);
  if (!stream_stopped) {
    ExitCapture();
    render_thread_stop(&render);
    g_record = nullptr;
  }
  dlclose(proxy);

  Watched watched;
  if (why.empty() && !read_watched(out_path, &watched)) why = "the browser driver's results are missing";
  unlink(out_path.c_str());
  if (!why.empty()) return skip(why);

  const double epoch_ms = static_cast<double>(epoch_ns) / 1e6;
  out->field("ran", true).field("rendered_fps", kRenderedFps);
  out->field("window_ms", static_cast<double>(window_end_ns - epoch_ns) / 1e6);
  write_pushes(record, pushes_start, pushes_end, out);
  write_frames(render_start_ns, record, epoch_ns, window_end_ns, out);
  write_watched(watched, epoch_ms, out);
  write_cpu(cpu_start, cpu_end, out);
  write_cold_join(options.demo_host.empty() ? 0 : options.cold_starts, cold_join_ms, out);
  out->key("push_micro").raw(push_json);
  out->close_object();
}
