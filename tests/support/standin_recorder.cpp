#include "standin_recorder.h"

#include <condition_variable>
#include <mutex>

namespace {
std::mutex g_mutex;
std::condition_variable g_cv;
recorder::Snapshot g_state;
bool g_size_seen_since_create = false;
bool g_copy = true;
std::vector<uint8_t> g_frame;
}  // namespace

extern "C" void standin_on_create(void* callbacks, void* client) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_state.creates++;
  g_state.last_callbacks = callbacks;
  g_state.last_created = client;
  g_size_seen_since_create = false;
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
      g_frame.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
    }
    g_state.pushes++;
  }
  g_cv.notify_all();
}

namespace recorder {
void reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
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
void set_copy_frames(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_copy = on;
}
}  // namespace recorder
