#include "reference_figures.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "cvchat_plugin.h"
#include "frame_counter.h"
#include "frame_log.h"
#include "render_thread.h"
#include "rows.h"
#include "stats.h"

extern char** environ;

namespace {

// What the timing proxy reports, written on the capture thread into
// storage allocated before the capture starts.
constexpr size_t kMaxPushes = 1u << 21;
constexpr size_t kMaxCounter = 1u << 20;
struct PushRecord {
  std::vector<int64_t> start_ns = std::vector<int64_t>(kMaxPushes);
  std::vector<int32_t> cost_ns = std::vector<int32_t>(kMaxPushes);
  std::vector<int64_t> first_realtime_ns = std::vector<int64_t>(kMaxCounter);
  uint64_t count = 0;  // atomic access
  int capture_tid = 0;
  // The frame number being confirmed, on the capture thread alone.
  int64_t candidate = -1;
  int candidate_pushes = 0;
  int64_t candidate_realtime_ns = 0;
  int64_t last_taken = -1;
  uint64_t unreadable_pushes = 0;
};
PushRecord* g_record = nullptr;
std::string g_reference_path;

// CPU time of each thread of this process, by thread id, in ns.
struct ThreadCpu {
  std::string name;
  int64_t ns;
};
std::map<int, ThreadCpu> thread_cpu() {
  std::map<int, ThreadCpu> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    char path[64];
    ThreadCpu t{"", 0};
    snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    if (FILE* f = fopen(path, "r")) {
      char name[64] = {0};
      if (fgets(name, sizeof name, f) != nullptr) {
        t.name = name;
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
      }
      fclose(f);
    }
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    if (FILE* f = fopen(path, "r")) {
      long long ns = 0;
      if (fscanf(f, "%lld", &ns) == 1) t.ns = ns;
      fclose(f);
    }
    out[tid] = t;
  }
  closedir(dir);
  return out;
}

enum class ThreadKind { kSender, kCapture, kRender, kGl, kBench };
ThreadKind classify(int tid, const std::string& name, int capture_tid) {
  if (tid == capture_tid) return ThreadKind::kCapture;
  if (tid == getpid()) return ThreadKind::kBench;
  if (name == "cvchat-render") return ThreadKind::kRender;
  if (name.compare(0, 8, "llvmpipe") == 0) return ThreadKind::kGl;
  return ThreadKind::kSender;
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool port_listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The driver's stdout, line by line, with a deadline.
struct LineReader {
  int fd;
  std::string pending;
  bool next(std::string* line, int64_t deadline_ns) {
    for (;;) {
      const size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      const int64_t left_ms = (deadline_ns - now_ns()) / 1000000;
      if (left_ms <= 0) return false;
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, 1000))) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

struct Snapshot {
  std::map<int, ThreadCpu> threads;
  uint64_t pushes = 0;
  int64_t mono_ns = 0;
};

Snapshot snapshot() {
  Snapshot s;
  s.threads = thread_cpu();
  s.pushes = __atomic_load_n(&g_record->count, __ATOMIC_ACQUIRE);
  s.mono_ns = now_ns();
  return s;
}

void cpu_between(const Snapshot& a, const Snapshot& b, int capture_tid, double out_s[5]) {
  for (int i = 0; i < 5; ++i) out_s[i] = 0;
  for (const auto& [tid, t] : b.threads) {
    auto before = a.threads.find(tid);
    const int64_t start = before != a.threads.end() ? before->second.ns : 0;
    out_s[static_cast<int>(classify(tid, t.name, capture_tid))] += static_cast<double>(t.ns - start) / 1e9;
  }
}

// Runs the driver until it has closed its window; the two snapshots are
// taken when it says the window opens and closes. False on failure.
bool watch(const ReferenceOptions& options, int port, const std::string& out_path, Snapshot* start,
           Snapshot* end, std::string* why) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *why = "no pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string seconds = std::to_string(options.seconds);
  const char* argv[] = {"node",          options.browser_driver.c_str(), "--url", url.c_str(), "--seconds",
                        seconds.c_str(), "--out", out_path.c_str(), nullptr};
  pid_t child = 0;
  const int rc = posix_spawnp(&child, "node", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    *why = "cannot start node";
    return false;
  }
  LineReader reader{pipe_fds[0], ""};
  const int64_t deadline = now_ns() + static_cast<int64_t>((options.seconds + 90) * 1e9);
  std::string line;
  bool started = false, ended = false;
  while (!ended && reader.next(&line, deadline)) {
    if (line == "window-start") {
      *start = snapshot();
      started = true;
    } else if (line == "window-end" && started) {
      *end = snapshot();
      ended = true;
    }
  }
  // Drain until the driver exits (it writes its file, closes chromium).
  while (reader.next(&line, deadline)) {
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (now_ns() > deadline) {
      kill(child, SIGTERM);
      waitpid(child, &status, 0);
      *why = "the browser driver timed out";
      return false;
    }
    usleep(50000);
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "the browser driver failed (see its stderr)";
    return false;
  }
  return true;
}

void read_driver_file(const std::string& path, ReferenceFigures* f) {
  FILE* in = fopen(path.c_str(), "r");
  if (in == nullptr) return;
  char line[256];
  std::vector<std::vector<double>> stats, decoded;
  struct Arrival {
    long long counter;
    double display, receive;
  };
  std::vector<Arrival> arrivals;  // in the order the page presented them
  while (fgets(line, sizeof line, in) != nullptr) {
    double a[5] = {0};
    long long counter = 0;
    if (sscanf(line, "arrival %lld %lf %lf %lf", &counter, &a[0], &a[1], &a[2]) == 4) {
      if (counter < 0) {
        ++f->unreadable;
        continue;
      }
      // A number shown twice in a row is one frame shown again: keep the first.
      if (!arrivals.empty() && arrivals.back().counter == counter) continue;
      arrivals.push_back({counter, a[0], a[2]});
    } else if (sscanf(line, "stats %lf %lf %lf %lf %lf", &a[0], &a[1], &a[2], &a[3], &a[4]) == 5) {
      stats.push_back({a[0], a[1], a[2], a[3], a[4]});
    } else if (sscanf(line, "decoded %lf %lf", &a[0], &a[1]) == 2) {
      decoded.push_back({a[0], a[1]});
    } else if (sscanf(line, "clock %lf", &a[0]) == 1) {
      f->clock_offset_ms = a[0];
    }
  }
  fclose(in);
  if (stats.size() == 2) {
    const double s = (stats[1][0] - stats[0][0]) / 1e3;
    f->window_s = s;
    if (s > 0) {
      f->encoded_fps = (stats[1][3] - stats[0][3]) / s;
      f->sent_fps = (stats[1][4] - stats[0][4]) / s;
    }
  }
  if (decoded.size() == 2 && decoded[1][0] > decoded[0][0]) {
    f->decoded_fps = (decoded[1][1] - decoded[0][1]) / ((decoded[1][0] - decoded[0][0]) / 1e3);
  }
  // A frame read back while the host was drawing it can carry a number
  // made of two frames' digits. Only numbers that rise with both
  // neighbours, by a plausible step, are timed.
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const long long v = arrivals[i].counter;
    const long long before = i > 0 ? arrivals[i - 1].counter : v - 1;
    const long long after = i + 1 < arrivals.size() ? arrivals[i + 1].counter : v + 1;
    if (!(before < v && v < after && after - before <= 10)) {
      ++f->inconsistent;
      continue;
    }
    if (v >= static_cast<long long>(kMaxCounter)) continue;
    const int64_t pushed = g_record->first_realtime_ns[static_cast<size_t>(v)];
    if (pushed == 0) continue;
    const double pushed_ms = static_cast<double>(pushed) / 1e6;
    f->glass_ms.push_back(arrivals[i].display - pushed_ms);
    if (arrivals[i].receive > 0) f->receive_ms.push_back(arrivals[i].receive - pushed_ms);
  }
}

}  // namespace

// Hooks the timing proxy calls.
extern "C" __attribute__((visibility("default"))) const char* bench_reference_client_path() {
  return g_reference_path.c_str();
}

extern "C" __attribute__((visibility("default"))) void bench_on_timed_push(const uint8_t* rgba, int32_t width,
                                                                           int32_t height, int64_t start_ns,
                                                                           int64_t end_ns,
                                                                           int64_t start_realtime_ns) {
  PushRecord* r = g_record;
  if (r == nullptr) return;
  const uint64_t n = __atomic_load_n(&r->count, __ATOMIC_RELAXED);
  if (n == 0) r->capture_tid = gettid();
  if (n < kMaxPushes) {
    r->start_ns[n] = start_ns;
    r->cost_ns[n] = static_cast<int32_t>(std::min<int64_t>(end_ns - start_ns, INT32_MAX));
  }
  // A number counts as pushed once two pushes in a row carry it, the next
  // few numbers after the last one taken; a number that stays for many
  // pushes is taken whatever it is (the host skipped frames). A frame read
  // while the host drew it is thus never taken for a new one.
  const int64_t counter = read_frame_counter(rgba, width, height);
  if (counter < 0) ++r->unreadable_pushes;
  if (counter != r->candidate) {
    r->candidate = counter;
    r->candidate_pushes = 0;
    r->candidate_realtime_ns = start_realtime_ns;
  }
  ++r->candidate_pushes;
  if (counter >= 0 && static_cast<uint64_t>(counter) < kMaxCounter &&
      r->first_realtime_ns[static_cast<size_t>(counter)] == 0) {
    const bool next = r->last_taken < 0 || (counter > r->last_taken && counter <= r->last_taken + 3);
    if ((next && r->candidate_pushes >= 2) || r->candidate_pushes >= 20) {
      r->first_realtime_ns[static_cast<size_t>(counter)] = r->candidate_realtime_ns;
      r->last_taken = counter;
    }
  }
  __atomic_store_n(&r->count, n + 1, __ATOMIC_RELEASE);
}

ReferenceFigures measure_reference_client(const ReferenceOptions& options) {
  ReferenceFigures f;
  g_reference_path = options.library_dir + "/libcorvanewebrtc.so";
  if (access(g_reference_path.c_str(), R_OK) != 0) {
    f.note = "not built (" + g_reference_path + " missing)";
    return f;
  }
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
  setenv("CORVANE_SIGNALLING_PORT", std::to_string(port).c_str(), 1);
  void* proxy = dlopen(BENCH_TIMING_PROXY, RTLD_NOW | RTLD_LOCAL);
  if (proxy == nullptr) {
    f.note = std::string("timing proxy: ") + dlerror();
    return f;
  }
  static PushRecord record;  // allocated once, before any capture
  g_record = &record;

  RenderThread render;
  render.fps = 30;
  if (!render_thread_start(&render)) {
    f.note = "the demo scene's render thread did not start";
    dlclose(proxy);
    return f;
  }
  f.ran = true;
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
  } else if (watch(options, port, out_path, &start, &end, &why)) {
    f.watched = true;
  } else {
    f.note = why;
  }
  ExitCapture();
  render_thread_stop(&render);
  dlclose(proxy);

  f.pushes = end.pushes - start.pushes;
  f.unreadable_pushes = record.unreadable_pushes;
  if (end.pushes > start.pushes) {
    const uint64_t last = std::min<uint64_t>(end.pushes, kMaxPushes);
    for (uint64_t i = start.pushes; i < last; ++i) f.push_us.push_back(record.cost_ns[i] / 1e3);
  }
  if (f.watched) {
    read_driver_file(out_path, &f);
    unlink(out_path.c_str());
    double cpu[5];
    cpu_between(start, end, record.capture_tid, cpu);
    const double wall = static_cast<double>(end.mono_ns - start.mono_ns) / 1e9;
    const double frames_sent = f.sent_fps * f.window_s;
    if (frames_sent > 0) {
      f.sender_cpu_ms_per_frame = cpu[static_cast<int>(ThreadKind::kSender)] * 1e3 / frames_sent;
      double all = 0;
      for (double c : cpu) all += c;
      f.process_cpu_ms_per_frame = all * 1e3 / frames_sent;
    }
    if (wall > 0) f.capture_cpu_cores = cpu[static_cast<int>(ThreadKind::kCapture)] / wall;
    // The frames the client took are its slowest pushes (copy and hand-off).
    const size_t taken = static_cast<size_t>(f.encoded_fps * f.window_s + 0.5);
    if (taken > 0 && taken <= f.push_us.size()) {
      std::vector<double> sorted = f.push_us;
      std::sort(sorted.begin(), sorted.end());
      f.taken_push_us.assign(sorted.end() - static_cast<long>(taken), sorted.end());
    }
  }
  return f;
}

void add_reference_rows(const ReferenceFigures& f, std::vector<Row>* rows) {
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
  p50.noise = g.median > 0 ? std::max(p50.noise, kRefreshMs / g.median) : 0;
  p50.target = "< 100 ms";
  p50.met = g.count > 0 && g.median < 100 ? Met::kYes : Met::kNo;
  rows->push_back(p50);
  Row p95;
  p95.id = "glass_p95_ms";
  p95.figure = "6 glass-to-glass, first push to display (p95)";
  p95.unit = "ms";
  p95.value = g.p95;
  p95.noise = g.p95 > 0 ? kRefreshMs / g.p95 : 0;
  p95.target = "< 200 ms";
  p95.met = g.count > 0 && g.p95 < 200 ? Met::kYes : Met::kNo;
  p95.better = Better::kLower;
  rows->push_back(p95);
  rows->push_back(sample_row("glass_receive_ms", "6 first push to browser receiveTime (p50)", "ms", f.receive_ms,
                             Better::kLower));

  Row frames;
  frames.id = "glass_frames";
  frames.figure = "6 frames timed / unreadable, inconsistent numbers";
  frames.value = static_cast<double>(g.count);
  frames.has_reference = true;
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
