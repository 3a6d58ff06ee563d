#include "standin_recorder.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
recorder::Snapshot g_state;
bool g_size_seen_since_create = false;
bool g_copy = true;
std::vector<uint8_t> g_frame;
std::atomic<void (*)()> g_stop{nullptr};
bool g_gate_closed = false;
}  // namespace

extern "C" void standin_on_create(void* callbacks, void* client) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.creates++;
  g_state.last_callbacks = callbacks;
  g_state.last_created = client;
  // A size given to an earlier client does not count for the new one.
  g_size_seen_since_create = false;
}

extern "C" void standin_on_record_read(int in_destroy, void* on_connect_success) {
  std::lock_guard<std::mutex> lock(g_mutex);
  (in_destroy ? g_state.destroy_read_handler : g_state.created_with_handler) = on_connect_success;
}

extern "C" void standin_stop_from_client() {
  // Called without g_mutex held, so a stop that leads back into these hooks can still lock it.
  if (void (*stop)() = g_stop.load()) stop();
}

extern "C" void standin_destroy_gate() {
  std::unique_lock<std::mutex> lock(g_mutex);
  // Counted before the wait, so wait_destroy_entered can return while this destroy is still held.
  g_state.destroys_entered++;
  g_cv.notify_all();
  // The wait releases g_mutex, which open_destroy_gate needs. An open gate lets the call through
  // at once.
  g_cv.wait_for(lock, std::chrono::seconds(60), [] { return !g_gate_closed; });
}

extern "C" void standin_on_destroy(void* client) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.destroys++;
  g_state.last_destroyed = client;
}

extern "C" void standin_on_set_frame_size(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.set_frame_size_calls++;
  g_state.size_width = width;
  g_state.size_height = height;
  g_size_seen_since_create = true;
}

extern "C" void standin_on_push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_size_seen_since_create) g_state.push_before_size = true;
    g_state.push_width = width;
    g_state.push_height = height;
    g_state.last_push_data = rgba;
    if (g_copy && rgba != nullptr && width > 0 && height > 0) {
      // Four bytes a pixel: 1280 x 960 gives 4,915,200. The cast comes first so that the product
      // is computed as size_t.
      g_frame.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
    }
    g_state.pushes++;
  }
  g_cv.notify_all();
}

namespace recorder {
void reset() {
  g_stop.store(nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_gate_closed = false;
  // Zeroes the counts, so wait_pushes counts from here. g_copy keeps its setting.
  g_state = Snapshot();
  g_size_seen_since_create = false;
  g_frame.clear();
}
Snapshot snapshot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_state;
}
bool wait_pushes(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, timeout, [&] { return g_state.pushes >= n; });
}
std::vector<uint8_t> last_frame() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_frame;
}
void set_stop_from_client(void (*stop)()) { g_stop.store(stop); }
void close_destroy_gate() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_gate_closed = true;
}
void open_destroy_gate() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_gate_closed = false;
  }
  g_cv.notify_all();
}
bool wait_destroy_entered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, timeout, [] { return g_state.destroys_entered > 0; });
}
void set_copy_frames(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_copy = on;
}
}  // namespace recorder
