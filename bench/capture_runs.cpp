#include "capture_runs.h"

#include <EGL/egl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "cvchat_plugin.h"
#include "egl_config.h"
#include "frame_log.h"
#include "interposers.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr uint64_t kWarmupFrames = 20;
constexpr double kStartTimeout = 20.0;

// Every measured loop runs on one and the same CPU: on a many-core machine
// the caches a thread finds depend on where it lands, and that moves a
// window's median by more than the differences measured here.
int g_cpu = -1;

void pin(pthread_t thread) {
  if (g_cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu, &set);
  pthread_setaffinity_np(thread, sizeof set, &set);
}

// Idle seconds of each CPU so far (/proc/stat "cpuN" lines).
std::vector<double> idle_by_cpu() {
  std::vector<double> idle;
  FILE* f = fopen("/proc/stat", "r");
  if (f == nullptr) return idle;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    int cpu = 0;
    unsigned long long v[5];
    // "cpuN" lines only: "%d" would take the first figure of the "cpu" line.
    if (line[3] >= '0' && line[3] <= '9' &&
        sscanf(line, "cpu%d %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4]) == 6) {
      if (static_cast<size_t>(cpu) >= idle.size()) idle.resize(static_cast<size_t>(cpu) + 1, 0);
      idle[static_cast<size_t>(cpu)] = static_cast<double>(v[3] + v[4]);
    }
  }
  fclose(f);
  return idle;
}

// The CPU of this process's set that was idlest over a short look.
int idlest_cpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  const std::vector<double> before = idle_by_cpu();
  usleep(200000);
  const std::vector<double> after = idle_by_cpu();
  int best = -1;
  double best_idle = -1;
  for (size_t c = 0; c < after.size() && c < before.size(); ++c) {
    if (CPU_ISSET(c, &allowed) && after[c] - before[c] > best_idle) {
      best_idle = after[c] - before[c];
      best = static_cast<int>(c);
    }
  }
  return best;
}

void* as_pointer(GLuint texture) { return reinterpret_cast<void*>(static_cast<uintptr_t>(texture)); }

double thread_cpu_s(pthread_t thread) {
  clockid_t clock;
  timespec ts;
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Fires the rendering event on the host's thread as Unity does and waits
// for the first frames; returns how long the event's handler ran, in ns.
int64_t start_capture(HostHarness* host, uint64_t warmup) {
  plugin_frames().reset();
  CvchatRenderingEvent handler = InitCaptureCtx();
  int64_t took = 0;
  host->run([&] {
    const int64_t t0 = now_ns();
    handler(0);
    took = now_ns() - t0;
  });
  if (plugin.capture_thread != 0) pin(plugin.capture_thread);
  if (!plugin_frames().wait_count(warmup, kStartTimeout)) {
    say("the capture delivered no frames");
    return -1;
  }
  return took;
}

bool long_enough(const FrameLog& log, uint64_t first, int64_t t0, const CaptureLength& len) {
  const uint64_t n = log.count();
  if (n >= log.capacity()) return true;
  return n - first > len.min_frames && now_ns() - t0 >= static_cast<int64_t>(len.seconds * 1e9);
}

// Frames [first, last] of a log: intervals, span, count.
void write_window(const FrameLog& log, uint64_t first, uint64_t last, JsonOut* out) {
  last = std::min<uint64_t>(last, log.capacity() - 1);
  std::vector<int64_t> intervals;
  for (uint64_t i = first + 1; i <= last; ++i) intervals.push_back(log.at(i) - log.at(i - 1));
  out->key("frame_ns").nums(intervals);
  out->field("frames", intervals.size());
  out->field("span_s", last > first ? static_cast<double>(log.at(last) - log.at(first)) / 1e9 : 0.0);
}

struct SharedContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;

  // The same config, pbuffer and context version as the plugin's own
  // capture context, so that the two loops differ in their code alone.
  bool make(EGLContext share) {
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
    // The plugin asks for 8 bits of stencil as well.
    const EGLConfig config = choose_host_config(display, 8);
    if (config == nullptr) return false;
    const EGLint pbuffer_attribs[] = {EGL_WIDTH, kWidth, EGL_HEIGHT, kHeight, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, pbuffer_attribs);
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context = eglCreateContext(display, config, share, context_attribs);
    return surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
           eglMakeCurrent(display, surface, surface, context);
  }

  ~SharedContext() {
    if (display == EGL_NO_DISPLAY) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    eglReleaseThread();
  }
};

// Bind the texture to a read framebuffer and read it back, back to back,
// in a context that shares the host's objects: the limit for the plugin.
struct ReadbackTotals {
  uint64_t frames = 0, allocations = 0;
  bool gl_ok = true;
};
void readback_window(HostHarness* host, GLuint texture, const CaptureLength& len, FrameLog* log,
                     ReadbackTotals* totals, JsonOut* out) {
  // The buffer comes from where the plugin's comes from: one malloc on the
  // host's thread per window, which the allocator most likely serves with
  // the memory that the plugin's buffer had in the window next to it. A
  // copy's cost depends on where its pages land; buffers from different
  // places would give each run its own offset between the two loops.
  const size_t size = static_cast<size_t>(kWidth) * kHeight * 4;
  uint8_t* buffer = nullptr;
  host->run([&] { buffer = static_cast<uint8_t*>(malloc(size)); });
  if (buffer == nullptr) {
    totals->gl_ok = false;
    write_window(*log, 0, 0, out);
    return;
  }
  memset(buffer, 0, size);
  std::thread worker([&] {
    pin(pthread_self());
    counters::mark_reference_thread();
    SharedContext ctx;
    if (!ctx.make(host->context())) {
      say("cannot make a context shared with the host's");
      totals->gl_ok = false;
      return;
    }
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    auto read = [&] {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
      glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    };
    read();  // the driver's first-use work is not a frame
    log->reset();
    const uint64_t allocations0 = counters::reference_thread_allocations();
    const int64_t t0 = now_ns();
    do {
      read();
      log->stamp();
    } while (!long_enough(*log, 0, t0, len));
    totals->allocations += counters::reference_thread_allocations() - allocations0;
    totals->frames += log->count();
    totals->gl_ok &= glGetError() == GL_NO_ERROR;
    glDeleteFramebuffers(1, &fbo);
  });
  worker.join();
  host->run([&] { free(buffer); });
  write_window(*log, 0, log->count() - 1, out);
}

void memcpy_window(const CaptureLength& len, FrameLog* log, JsonOut* out) {
  std::thread worker([&] {
    pin(pthread_self());
    const size_t size = static_cast<size_t>(kWidth) * kHeight * 4;
    std::vector<uint8_t> src(size, 0x5A), dst(size, 0);
    log->reset();
    const int64_t t0 = now_ns();
    do {
      memcpy(dst.data(), src.data(), size);
      // The copy must really happen: the compiler may not drop it.
      asm volatile("" : : "r"(dst.data()) : "memory");
      log->stamp();
    } while (!long_enough(*log, 0, t0, len));
  });
  worker.join();
  write_window(*log, 0, log->count() - 1, out);
}

struct PluginTotals {
  uint64_t captures = 0, allocations = 0, plugin_allocations = 0, framebuffers = 0;
};
bool plugin_window(HostHarness* host, const CaptureLength& len, PluginTotals* totals, JsonOut* out) {
  if (start_capture(host, kWarmupFrames) < 0) return false;
  const FrameLog& log = plugin_frames();
  const uint64_t first = log.count() - 1;
  const uint64_t allocs0 = counters::capture_thread_allocations();
  const uint64_t plugin_allocs0 = counters::capture_thread_plugin_allocations();
  const uint64_t fbos0 = counters::framebuffers_generated();
  const double cpu0 = thread_cpu_s(plugin.capture_thread);
  const int64_t t0 = now_ns();
  while (!long_enough(log, first, t0, len)) usleep(1000);
  const uint64_t last = log.count() - 1;
  const double cpu1 = thread_cpu_s(plugin.capture_thread);
  totals->allocations += counters::capture_thread_allocations() - allocs0;
  totals->plugin_allocations += counters::capture_thread_plugin_allocations() - plugin_allocs0;
  totals->framebuffers += counters::framebuffers_generated() - fbos0;
  const uint64_t after = log.count() - 1;  // the counters ran until here
  totals->captures += after - first;
  write_window(log, first, last, out);
  out->field("thread_cpu_s", cpu1 - cpu0).field("cpu_frames", after - first);
  ExitCapture();
  return true;
}

uint64_t frames_after(const FrameLog& log, uint64_t frames, int64_t since_ns) {
  uint64_t after = 0;
  for (uint64_t i = std::min<uint64_t>(frames, log.capacity()); i > 0 && log.at(i - 1) > since_ns; --i)
    ++after;
  return after;
}

}  // namespace

void with_capture_running(HostHarness* host, GLuint texture, const std::function<void()>& fn) {
  SetCaptureTexture(as_pointer(texture));
  if (start_capture(host, kWarmupFrames) >= 0) fn();
  ExitCapture();
}

void run_capture_rounds(HostHarness* host, GLuint texture, const CaptureLength& len, JsonOut* out) {
  SetCaptureTexture(as_pointer(texture));
  g_cpu = len.cpu >= 0 ? len.cpu : idlest_cpu();
  FrameLog reference_log(1u << 21);
  PluginTotals plugin_totals;
  ReadbackTotals readback_totals;
  out->key("capture").open_object();
  out->field("width", kWidth).field("height", kHeight).field("cpu", g_cpu);
  out->key("rounds").open_array();
  for (int round = 0; round < len.rounds; ++round) {
    // Every other round runs in the opposite order, so that no loop always
    // follows the same one (a thread's teardown, a warm cache).
    out->open_object();
    for (int step = 0; step < 3; ++step) {
      const int kind = round % 2 == 0 ? step : 2 - step;
      if (kind == 0) {
        out->key("plugin").open_object();
        const bool ok = plugin_window(host, len, &plugin_totals, out);
        out->close_object();
        if (!ok) break;
      } else if (kind == 1) {
        out->key("readback").open_object();
        readback_window(host, texture, len, &reference_log, &readback_totals, out);
        out->close_object();
      } else {
        out->key("memcpy").open_object();
        memcpy_window(len, &reference_log, out);
        out->close_object();
      }
    }
    out->close_object();
  }
  out->close_array();
  out->key("plugin_counts").open_object();
  out->field("captures", plugin_totals.captures).field("allocations", plugin_totals.allocations);
  out->field("plugin_allocations", plugin_totals.plugin_allocations);
  out->field("framebuffers_generated", plugin_totals.framebuffers);
  out->close_object();
  out->key("readback_counts").open_object();
  out->field("frames", readback_totals.frames).field("allocations", readback_totals.allocations);
  out->field("gl_ok", readback_totals.gl_ok);
  out->close_object();
  out->close_object();
}

void run_stop_cycles(HostHarness* host, GLuint texture, const CaptureLength& len, JsonOut* out) {
  SetCaptureTexture(as_pointer(texture));
  constexpr uint64_t kPassesBeforeStop = 50;
  constexpr uint64_t kPassesKept = 20;
  std::vector<double> start_us, stop_ms, request_us, exit_ms, teardown_ms, after_call, after_request,
      allocations, passes_ms;
  for (int cycle = 0; cycle < len.stop_cycles; ++cycle) {
    const uint64_t allocs0 = counters::plugin_allocations_anywhere();
    const int64_t event_ns = start_capture(host, kPassesBeforeStop + 1);
    if (event_ns < 0) break;
    const FrameLog& log = plugin_frames();
    const uint64_t last = log.count() - 1;
    for (uint64_t i = last - kPassesKept + 1; i <= last; ++i) {
      passes_ms.push_back(static_cast<double>(log.at(i) - log.at(i - 1)) / 1e6);
    }
    const int64_t call = now_ns();
    ExitCapture();
    const int64_t returned = now_ns();
    const int64_t destroyed = last_client_destroy_ns();
    const int64_t request = counters::last_host_watched_lock_ns();
    const uint64_t frames = log.count();
    allocations.push_back(static_cast<double>(counters::plugin_allocations_anywhere() - allocs0));
    start_us.push_back(static_cast<double>(event_ns) / 1e3);
    stop_ms.push_back(static_cast<double>(returned - call) / 1e6);
    const bool destroy_seen = destroyed >= call && destroyed <= returned;
    exit_ms.push_back(destroy_seen ? static_cast<double>(destroyed - call) / 1e6 : NAN);
    teardown_ms.push_back(destroy_seen ? static_cast<double>(returned - destroyed) / 1e6 : NAN);
    after_call.push_back(static_cast<double>(frames_after(log, frames, call)));
    const bool request_seen = request >= call && request <= returned;
    request_us.push_back(request_seen ? static_cast<double>(request - call) / 1e3 : NAN);
    after_request.push_back(request_seen ? static_cast<double>(frames_after(log, frames, request)) : NAN);
  }
  out->key("stops").open_object();
  out->field("passes_kept_per_cycle", kPassesKept);
  out->key("start_event_us").nums(start_us);
  out->key("stop_ms").nums(stop_ms);
  out->key("request_us").nums(request_us);
  out->key("loop_exit_ms").nums(exit_ms);
  out->key("teardown_ms").nums(teardown_ms);
  out->key("frames_after_call").nums(after_call);
  out->key("frames_after_request").nums(after_request);
  out->key("plugin_allocations").nums(allocations);
  out->key("recent_pass_ms").nums(passes_ms);
  out->close_object();
}

void run_idle_loop(HostHarness* host, GLuint texture, const CaptureLength& len, JsonOut* out) {
  SetCaptureTexture(as_pointer(texture));
  std::vector<double> wall_s, passes, capture_cpu_s, process_cpu;
  // One frame first, so that the capture thread is known to the counters.
  if (start_capture(host, 1) >= 0) {
    SetCaptureTexture(nullptr);
    usleep(20000);
    constexpr int kSlices = 10;
    for (int i = 0; i < kSlices; ++i) {
      const int64_t t0 = now_ns();
      const uint64_t passes0 = counters::capture_thread_watched_locks();
      const double thread0 = thread_cpu_s(plugin.capture_thread);
      const double proc0 = process_cpu_s();
      usleep(static_cast<useconds_t>(len.idle_seconds * 1e6 / kSlices));
      wall_s.push_back(static_cast<double>(now_ns() - t0) / 1e9);
      passes.push_back(static_cast<double>(counters::capture_thread_watched_locks() - passes0));
      capture_cpu_s.push_back(thread_cpu_s(plugin.capture_thread) - thread0);
      process_cpu.push_back(process_cpu_s() - proc0);
    }
  }
  ExitCapture();
  out->key("idle").open_object();
  out->key("wall_s").nums(wall_s);
  out->key("passes").nums(passes);
  out->key("capture_cpu_s").nums(capture_cpu_s);
  out->key("process_cpu_s").nums(process_cpu);
  out->close_object();
}
