#include "stream_run.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// The timing proxy in front of the reference client, the scene's render
// thread driving the plugin, and what the capture thread records: the
// stream's sending side, in this process.
struct StreamHost {
  void* proxy = nullptr;
  PushFn untimed_push = nullptr;
  PushRecord record;
  std::vector<int64_t> render_start_ns = std::vector<int64_t>(kMaxFrames, 0);
  RenderThread render;
  int port = 0;
  bool capturing = false;
  bool render_failed = false;
};

// The client's creates so far through the timing proxy, and those that
// gave a client.
struct ProxyCreates {
  uint64_t tried = 0;
  uint64_t made = 0;
};

ProxyCreates proxy_creates(void* proxy) {
  using CountFn = uint64_t (*)(uint64_t*);
  auto count = reinterpret_cast<CountFn>(dlsym(proxy, "timing_proxy_creates"));
  ProxyCreates creates;
  if (count != nullptr) creates.tried = count(&creates.made);
  return creates;
}

void stop_capture(StreamHost* host) {
  if (!host->capturing) return;
  ExitCapture();
  render_thread_stop(&host->render);
  g_record = nullptr;
  host->capturing = false;
}

// The render thread started with the client's signalling server on port:
// true once that client was made (its server holds the port). A client
// that could not be made (the port was taken meanwhile, say) is stopped
// again.
bool start_capture_on(StreamHost* host, int port) {
  setenv("CORVANE_SIGNALLING_PORT", std::to_string(port).c_str(), 1);
  const ProxyCreates before = proxy_creates(host->proxy);
  // An earlier try's client was never made, so it recorded no push; its
  // frames' starts go.
  std::fill(host->render_start_ns.begin(), host->render_start_ns.end(), 0);
  g_record = &host->record;
  if (!render_thread_start(&host->render)) {
    g_record = nullptr;
    host->render_failed = true;
    return false;
  }
  host->capturing = true;
  ProxyCreates now;
  wait_until([&] { return (now = proxy_creates(host->proxy)).tried > before.tried; },
             std::chrono::seconds(20), std::chrono::milliseconds(20));
  if (now.made > before.made) return true;
  stop_capture(host);
  return false;
}

// Loads the timing proxy and starts the capture into it on a free port;
// the reason when it cannot.
std::string start_stream_host(const StreamOptions& options, StreamHost* host) {
  const std::string library = options.client_dir + "/libcorvanewebrtc.so";
  if (access(library.c_str(), R_OK) != 0) return library + " missing";
  if (options.driver.empty()) return "no browser driver (node or chromium missing)";
  if (void* counting = dlopen(BENCH_COUNTING_CLIENT, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(counting);
    return "the counting client is still loaded";
  }
  setenv("CVCHAT_BENCH_REFERENCE_CLIENT", library.c_str(), 1);
  host->proxy = dlopen(BENCH_TIMING_PROXY, RTLD_NOW | RTLD_LOCAL);
  if (host->proxy == nullptr) return std::string("timing proxy: ") + dlerror();
  host->untimed_push = reinterpret_cast<PushFn>(dlsym(host->proxy, "timing_proxy_untimed_push"));

  host->render.fps = kRenderedFps;
  // The grain scene: it needs about the maximum bitrate, so the stream's
  // figures are taken at the rate a real picture costs, not at the flat
  // scene's few hundred kbit/s.
  host->render.scene_style = SceneStyle::kGrain;
  host->render.render_start_ns = host->render_start_ns.data();
  host->render.render_start_capacity = kMaxFrames;
  host->port = start_on_free_loopback_port([host](int port) { return start_capture_on(host, port); });
  if (host->port == 0) {
    dlclose(host->proxy);
    host->proxy = nullptr;
    return host->render_failed ? "the demo scene's render thread did not start"
                               : "the reference client did not start on a free loopback port";
  }
  wait_until([host] { return loopback_port_listens(host->port); }, std::chrono::seconds(20),
             std::chrono::milliseconds(50));
  return "";
}

void stop_stream_host(StreamHost* host) {
  stop_capture(host);
  if (host->proxy != nullptr) dlclose(host->proxy);
  host->proxy = nullptr;
}

// The measured window: its bounds, the pushes and the CPU inside it.
struct StreamWindow {
  CpuSnapshot cpu_start, cpu_end;
  uint64_t pushes_start = 0, pushes_end = 0;
  int64_t epoch_ns = 0, end_ns = 0;
};

std::vector<std::string> driver_arguments(const StreamOptions& options, int port,
                                          const std::string& out_path) {
  std::vector<std::string> args = {"--url",     "http://127.0.0.1:" + std::to_string(port) + "/",
                                   "--seconds", std::to_string(options.seconds),
                                   "--out",     out_path,
                                   "--layout",  scene_layout_json()};
  if (!options.demo_host.empty()) {
    args.insert(args.end(), {"--demo", options.demo_host, "--lib-dir", options.client_dir});
  }
  return args;
}

// One page watches the stream for the window; the reason when the window
// was not measured whole.
std::string watch_window(const StreamOptions& options, const StreamHost& host, BrowserDriver* driver,
                         StreamWindow* window) {
  if (!driver->wait_for("window-start", 60))
    return "the browser driver never saw the stream (see its stderr)";
  say("stream: watching for %.0f s", options.seconds);
  window->epoch_ns = realtime_ns();
  window->pushes_start = push_count();
  window->cpu_start = cpu_snapshot(host.record.capture_tid);
  if (!driver->wait_for("window-end", options.seconds + 30))
    return "the browser driver did not close its window";
  window->end_ns = realtime_ns();
  window->pushes_end = push_count();
  window->cpu_end = cpu_snapshot(host.record.capture_tid);
  if (!driver->wait_for("written", 30)) return "the browser driver wrote no results";
  return "";
}

// push_frame beside memcpy, while the viewer keeps watching: the capture
// stops reading (frame_index off its beat: the host sets the texture every
// frame), and the viewer sees the frames that the micro figure pushes.
std::string measure_push_micro(const StreamOptions& options, const StreamHost& host) {
  if (host.untimed_push == nullptr) return "";
  __atomic_store_n(&frame_index, 1, __ATOMIC_RELAXED);
  usleep(100000);
  say("stream: push_frame beside memcpy, %d calls each", options.push_repetitions);
  return run_push_benchmarks(host.untimed_push, options.push_repetitions);
}

// The cold joins. Nothing else streams meanwhile: the pages go, and this
// process's sender stops, so that each fresh demo host has the CPUs to
// itself.
std::vector<double> measure_cold_joins(const StreamOptions& options, StreamHost* host,
                                       BrowserDriver* driver) {
  std::vector<double> join_ms;
  driver->send("viewers 0");
  driver->wait_for("viewers", 60);
  stop_capture(host);
  say("stream: %d cold joins, each the first viewer of a fresh demo host", options.cold_starts);
  driver->send("cold-join " + std::to_string(options.cold_starts));
  std::string line;
  if (driver->wait_for("cold-join", 60.0 * options.cold_starts, &line)) {
    for (double ms : numbers_after(line)) join_ms.push_back(ms >= 0 ? ms : NAN);
  }
  return join_ms;
}

}  // namespace

void run_stream(const StreamOptions& options, JsonOut* out) {
  out->key("stream").open_object();
  auto skip = [&](const std::string& why) {
    say("stream figures skipped: %s", why.c_str());
    out->field("ran", false).field("note", why);
    out->close_object();
  };
  StreamHost host;
  std::string why = start_stream_host(options, &host);
  if (!why.empty()) return skip(why);

  const std::string out_path = "/tmp/cvchat_bench_watched_" + std::to_string(getpid()) + ".txt";
  BrowserDriver driver;
  StreamWindow window;
  std::string push_json;
  std::vector<double> cold_join_ms;
  if (!driver.start(options.driver, driver_arguments(options, host.port, out_path))) {
    why = "cannot start node";
  } else {
    why = watch_window(options, host, &driver, &window);
    if (why.empty()) run_viewer_figures(&driver, host.port, options.viewers, out);
    if (why.empty()) push_json = measure_push_micro(options, host);
    if (why.empty() && !options.demo_host.empty()) cold_join_ms = measure_cold_joins(options, &host, &driver);
  }
  driver.finish(15);
  stop_stream_host(&host);

  Watched watched;
  if (why.empty() && !read_watched(out_path, &watched)) why = "the browser driver's results are missing";
  unlink(out_path.c_str());
  if (!why.empty()) return skip(why);

  out->field("ran", true).field("rendered_fps", kRenderedFps);
  out->field("window_ms", static_cast<double>(window.end_ns - window.epoch_ns) / 1e6);
  write_pushes(host.record, window.pushes_start, window.pushes_end, out);
  write_frames(host.render_start_ns, host.record, window.epoch_ns, window.end_ns, out);
  write_watched(watched, static_cast<double>(window.epoch_ns) / 1e6, out);
  write_cpu(window.cpu_start, window.cpu_end, out);
  write_cold_join(options.demo_host.empty() ? 0 : options.cold_starts, cold_join_ms, out);
  out->key("push_micro").raw(push_json);
  out->close_object();
}
