#include "timed_pushes.h"

#include <unistd.h>

#include <algorithm>

#include "frame_counter.h"

namespace {
TimedPushes* g_pushes = nullptr;
std::string g_reference_path;
}  // namespace

TimedPushes* timed_pushes() {
  static TimedPushes record;
  __atomic_store_n(&g_pushes, &record, __ATOMIC_RELEASE);
  return &record;
}

uint64_t timed_push_count() {
  TimedPushes* r = __atomic_load_n(&g_pushes, __ATOMIC_ACQUIRE);
  return r != nullptr ? __atomic_load_n(&r->count, __ATOMIC_ACQUIRE) : 0;
}

void set_reference_client_path(const std::string& path) { g_reference_path = path; }

// Hooks the timing proxy calls.
extern "C" __attribute__((visibility("default"))) const char* bench_reference_client_path() {
  return g_reference_path.c_str();
}

extern "C" __attribute__((visibility("default"))) void bench_on_timed_push(const uint8_t* rgba, int32_t width,
                                                                           int32_t height, int64_t start_ns,
                                                                           int64_t end_ns,
                                                                           int64_t start_realtime_ns) {
  TimedPushes* r = __atomic_load_n(&g_pushes, __ATOMIC_ACQUIRE);
  if (r == nullptr) return;
  const uint64_t n = __atomic_load_n(&r->count, __ATOMIC_RELAXED);
  if (n == 0) r->capture_tid = gettid();
  if (n < kMaxTimedPushes) {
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
  if (counter >= 0 && static_cast<uint64_t>(counter) < kMaxFrameNumber &&
      r->first_realtime_ns[static_cast<size_t>(counter)] == 0) {
    const bool next = r->last_taken < 0 || (counter > r->last_taken && counter <= r->last_taken + 3);
    if ((next && r->candidate_pushes >= 2) || r->candidate_pushes >= 20) {
      r->first_realtime_ns[static_cast<size_t>(counter)] = r->candidate_realtime_ns;
      r->last_taken = counter;
    }
  }
  __atomic_store_n(&r->count, n + 1, __ATOMIC_RELEASE);
}

