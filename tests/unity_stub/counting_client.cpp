// A stand-in for libcorvanewebrtc.so that counts what the plugin hands it,
// reads the frame number out of each frame's pixels, notes the thread it
// lives on and the client settings in its environment when it is created,
// and can hold its destroy to play a client that takes long to leave.
// The lifecycle test reads it all through the counting_client_* functions.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "corvane_webrtc_client.h"
#include "frame_colour.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

extern char** environ;

// Read from C# as a sequential struct of 32-bit integers.
struct CountingStats {
  int32_t creates;
  int32_t destroys_entered;
  int32_t destroys;
  int32_t frame_sizes;
  int32_t pushes;
  int32_t bad_frames;    // wrong size, or pixels that name no frame
  int32_t torn_frames;   // the top of one frame and the bottom of another
  int32_t last_picture;  // the frame number of the last whole frame pushed
  int32_t client_tid;    // the thread that created the last client
};

namespace {

std::mutex mutex;
std::condition_variable changed;
CountingStats stats;                // guarded by mutex
std::vector<std::string> settings;  // guarded by mutex: CORVANE_* at the last create
bool destroy_held = false;          // guarded by mutex

void set_frame_size(int32_t, int32_t) {
  std::lock_guard<std::mutex> lock(mutex);
  ++stats.frame_sizes;
}

void push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  int32_t first = -1, last = -1;
  if (width == 1280 && height == 960) {
    first = frame_of_pixel(rgba);
    last = frame_of_pixel(rgba + (static_cast<size_t>(width) * height - 1) * 4);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ++stats.pushes;
  if (first < 0 || last < 0) {
    ++stats.bad_frames;
  } else if (first != last) {
    // A read-back made while the engine drew the next frame: what the
    // plugin gives for a texture that is being rendered, not a fault.
    ++stats.torn_frames;
  } else {
    stats.last_picture = first;
  }
}

const FrameSinkOps kOps = {set_frame_size, push_frame};

}  // namespace

EXPORT void* createCorvaneWebRTCClient(ClientCallbacks*) {
  CorvaneClientObject* client = static_cast<CorvaneClientObject*>(malloc(sizeof(CorvaneClientObject)));
  client->opaque = client;
  client->frame_sink_ops = &kOps;
  std::lock_guard<std::mutex> lock(mutex);
  ++stats.creates;
  stats.client_tid = static_cast<int32_t>(syscall(SYS_gettid));
  settings.clear();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "CORVANE_", 8) == 0) settings.emplace_back(*entry);
  }
  return client;
}

EXPORT void destoryCorvaneWebRTCClient(void* client) {
  {
    std::unique_lock<std::mutex> lock(mutex);
    ++stats.destroys_entered;
    changed.wait_for(lock, std::chrono::seconds(60), [] { return !destroy_held; });
  }
  free(client);
  std::lock_guard<std::mutex> lock(mutex);
  ++stats.destroys;
}

EXPORT void counting_client_stats(CountingStats* out) {
  std::lock_guard<std::mutex> lock(mutex);
  *out = stats;
}

// The value of a CORVANE_* variable when the last client was created, into
// out (cut to capacity); its length, or -1 when it was not set.
EXPORT int32_t counting_client_setting(const char* name, char* out, int32_t capacity) {
  const size_t length = strlen(name);
  std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& entry : settings) {
    if (entry.compare(0, length, name) == 0 && entry.size() > length && entry[length] == '=') {
      const std::string value = entry.substr(length + 1);
      snprintf(out, static_cast<size_t>(capacity), "%s", value.c_str());
      return static_cast<int32_t>(value.size());
    }
  }
  return -1;
}

// While held, a destroy waits (up to 60 s) before it returns.
EXPORT void counting_client_hold_destroy(int32_t on) {
  std::lock_guard<std::mutex> lock(mutex);
  destroy_held = on != 0;
  changed.notify_all();
}
