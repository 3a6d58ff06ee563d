// Arrival times of frames, written by one producer thread into storage
// allocated up front and read by the benchmark's main thread. The
// counting client's hooks feed the plugin's log; the reference loops feed
// their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

int64_t now_ns();
// A progress line on stderr, "bench: [seconds since start] ...".
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

class FrameLog {
 public:
  explicit FrameLog(size_t capacity);
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  // Producer side. Stamps past the capacity are counted, not stored.
  void stamp() {
    const uint64_t n = __atomic_load_n(&count_, __ATOMIC_RELAXED);
    if (n < stamps_.size()) stamps_[n] = now_ns();
    __atomic_store_n(&count_, n + 1, __ATOMIC_RELEASE);
  }

  // Reader side.
  uint64_t count() const { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE); }
  // The stamp of frame i; i must be below both count() and capacity().
  int64_t at(uint64_t i) const { return stamps_[i]; }
  size_t capacity() const { return stamps_.size(); }
  // Only while no producer runs.
  void reset() { __atomic_store_n(&count_, 0, __ATOMIC_RELEASE); }
  // Waits (polling) until count() >= n or the timeout passes.
  bool wait_count(uint64_t n, double timeout_s) const;

 private:
  std::vector<int64_t> stamps_;
  uint64_t count_ = 0;
};

// The plugin's frames, as the counting client reports them, and the time
// at which the capture thread entered the client's destroy entry point.
FrameLog& plugin_frames();
int64_t last_client_destroy_ns();
