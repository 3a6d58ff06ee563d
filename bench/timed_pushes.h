// The pushes the timing proxy reports: the cost of each push_frame and,
// per frame number of the demo scene, when it was first pushed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr size_t kMaxTimedPushes = 1u << 21;
constexpr size_t kMaxFrameNumber = 1u << 20;

// Written on the capture thread into storage allocated before the capture
// starts; read after it has been joined, or count alone (acquire) while
// it runs.
struct TimedPushes {
  std::vector<int64_t> start_ns = std::vector<int64_t>(kMaxTimedPushes);
  std::vector<int32_t> cost_ns = std::vector<int32_t>(kMaxTimedPushes);
  std::vector<int64_t> first_realtime_ns = std::vector<int64_t>(kMaxFrameNumber);  // 0: never
  uint64_t count = 0;
  int capture_tid = 0;
  uint64_t unreadable_pushes = 0;
  // The frame number being confirmed.
  int64_t candidate = -1;
  int candidate_pushes = 0;
  int64_t candidate_realtime_ns = 0;
  int64_t last_taken = -1;
};

// Allocates the record on first use; the proxy's hooks fill it from then on.
TimedPushes* timed_pushes();
uint64_t timed_push_count();
// The reference library the proxy opens.
void set_reference_client_path(const std::string& path);
