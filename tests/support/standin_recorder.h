// What the stand-in client libraries report back to the test process. The
// recording lives in the test executable, so it survives the stand-in
// being unloaded.
#pragma once

#include <stdint.h>

#include <chrono>
#include <vector>

#define STANDIN_EXPORT __attribute__((visibility("default")))

// Called by the stand-ins (declared weak there).
extern "C" {
STANDIN_EXPORT void standin_on_create(void* callbacks, void* client);
STANDIN_EXPORT void standin_on_destroy(void* client);
STANDIN_EXPORT void standin_on_set_frame_size(int32_t width, int32_t height);
STANDIN_EXPORT void standin_on_push_frame(const uint8_t* rgba, int32_t width, int32_t height);
// The reading stand-in reports slot 1 of its record, at create and in destroy.
STANDIN_EXPORT void standin_on_record_read(int in_destroy, void* on_connect_success);
STANDIN_EXPORT void standin_stop_from_client();
STANDIN_EXPORT void standin_destroy_gate();
}

namespace recorder {
struct Snapshot {
  int creates = 0;
  int destroys = 0;
  int set_frame_size_calls = 0;
  int pushes = 0;
  void* last_callbacks = nullptr;
  void* last_created = nullptr;
  void* last_destroyed = nullptr;
  int32_t size_width = 0, size_height = 0;  // last set_frame_size
  int32_t push_width = 0, push_height = 0;  // last push_frame
  bool push_before_size = false;            // a push came before this thread's set_frame_size
  const uint8_t* last_push_data = nullptr;
  void* created_with_handler = nullptr;  // slot 1 of the record at the last create
  void* destroy_read_handler = nullptr;  // slot 1 as the last destroy read it
  int destroys_entered = 0;              // destroys that reached the gate or their end
};

void reset();
Snapshot snapshot();
// Waits until at least n frames have been pushed in total.
bool wait_pushes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// A copy of the last pushed frame (recorded only while copying is on).
std::vector<uint8_t> last_frame();
void set_copy_frames(bool on);

// The stop that the self-stopping stand-in calls from push_frame.
void set_stop_from_client(void (*stop)());
// While closed, the slow stand-in's destroy waits (up to 60 s) for open.
void close_destroy_gate();
void open_destroy_gate();
bool wait_destroy_entered(std::chrono::milliseconds timeout = std::chrono::seconds(20));
}  // namespace recorder
