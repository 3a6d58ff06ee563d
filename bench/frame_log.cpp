#include "frame_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "interposers.h"

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {
const int64_t g_start_ns = now_ns();
}  // namespace

void say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "bench: [%5.1f s] %s\n", static_cast<double>(now_ns() - g_start_ns) / 1e9, text);
}

FrameLog::FrameLog(size_t capacity) : stamps_(capacity) {
  // Fault the pages in now, not while a measured loop writes them.
  memset(stamps_.data(), 0, stamps_.size() * sizeof(int64_t));
}

bool FrameLog::wait_count(uint64_t n, double timeout_s) const {
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
  while (count() < n) {
    if (now_ns() > deadline) return false;
    usleep(200);
  }
  return true;
}

namespace {
int64_t g_destroy_ns = 0;
}

FrameLog& plugin_frames() {
  // Enough for several seconds at tens of thousands of frames a second.
  static FrameLog log(1u << 21);
  return log;
}

int64_t last_client_destroy_ns() { return __atomic_load_n(&g_destroy_ns, __ATOMIC_ACQUIRE); }

// Hooks the counting client calls, on the capture thread.
extern "C" __attribute__((visibility("default"))) void bench_on_push_frame(const uint8_t*, int32_t, int32_t) {
  counters::mark_capture_thread();
  plugin_frames().stamp();
}

extern "C" __attribute__((visibility("default"))) void bench_on_client_destroy() {
  __atomic_store_n(&g_destroy_ns, now_ns(), __ATOMIC_RELEASE);
}
