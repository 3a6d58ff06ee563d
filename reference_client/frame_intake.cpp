#include "frame_intake.h"

#include <gst/app/gstappsrc.h>

#include <mutex>

#include "client_log.h"
#include "row_copy.h"

namespace {

// Guards live_client and every intake field of it. Held across one frame's
// copy and push, so that removing the client waits for a frame in flight.
std::mutex intake_mutex;
ReferenceClient* live_client = nullptr;

// Larger frames than this are refused: 16384 x 16384 RGBA is already 1 GiB.
constexpr int32_t kMaxSide = 16384;

bool size_is_valid(int32_t width, int32_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

GstCaps* rgba_caps(int32_t width, int32_t height, int fps) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", "width", G_TYPE_INT,
                             width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                             fps, 1, nullptr);
}

// Caller holds intake_mutex and the client has an appsrc.
void set_caps_locked(ReferenceClient* client, int32_t width, int32_t height) {
  GstCaps* caps = rgba_caps(width, height, client->max_fps);
  gst_app_src_set_caps(GST_APP_SRC(client->appsrc), caps);
  gst_caps_unref(caps);
  client->caps_width = width;
  client->caps_height = height;
}

// The host may capture far faster than anyone can encode; frames are taken
// on a steady schedule of max_fps and the rest are dropped before the copy.
bool frame_is_due_locked(ReferenceClient* client) {
  const int64_t now = g_get_monotonic_time();
  const int64_t period = G_USEC_PER_SEC / client->max_fps;
  if (now < client->next_frame_due_us) return false;
  // After a pause the schedule restarts from now instead of catching up.
  client->next_frame_due_us =
      (now - client->next_frame_due_us > period) ? now + period : client->next_frame_due_us + period;
  return true;
}

}  // namespace

bool frame_intake_install(ReferenceClient* client) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (live_client != nullptr) return false;
  live_client = client;
  return true;
}

void frame_intake_remove(ReferenceClient* client) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (live_client == client) live_client = nullptr;
  if (client->appsrc != nullptr) {
    gst_object_unref(client->appsrc);
    client->appsrc = nullptr;
  }
}

void frame_intake_attach(ReferenceClient* client, GstElement* appsrc) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (client->appsrc != nullptr) gst_object_unref(client->appsrc);
  client->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  set_caps_locked(client, client->frame_width, client->frame_height);
  client->next_frame_due_us = 0;
}

void frame_intake_detach(ReferenceClient* client, GstElement* appsrc) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (client->appsrc != nullptr && client->appsrc == appsrc) {
    gst_object_unref(client->appsrc);
    client->appsrc = nullptr;
  }
}

void frame_intake_current_size(ReferenceClient* client, int32_t* width, int32_t* height) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  *width = client->frame_width;
  *height = client->frame_height;
}

void intake_set_frame_size(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (live_client == nullptr) return;
  if (!size_is_valid(width, height)) {
    CLIENT_LOG("set_frame_size(%d, %d) ignored: not a usable size", width, height);
    return;
  }
  live_client->frame_width = width;
  live_client->frame_height = height;
  if (live_client->appsrc != nullptr &&
      (live_client->caps_width != width || live_client->caps_height != height)) {
    set_caps_locked(live_client, width, height);
  }
}

void intake_push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  ReferenceClient* client = live_client;
  if (client == nullptr) return;
  client->counters.frames_received.fetch_add(1, std::memory_order_relaxed);
  if (rgba == nullptr || !size_is_valid(width, height)) return;
  if (client->appsrc == nullptr || !frame_is_due_locked(client)) return;

  const gsize size = static_cast<gsize>(width) * static_cast<gsize>(height) * 4u;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  if (buffer == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  copy_rows_reversed(map.data, rgba, width, height);
  gst_buffer_unmap(buffer, &map);

  // A frame of a new size carries its caps change in order with it.
  if (width != client->caps_width || height != client->caps_height) {
    client->frame_width = width;
    client->frame_height = height;
    set_caps_locked(client, width, height);
  }
  // appsrc never blocks (it is leaky), so this returns at once.
  if (gst_app_src_push_buffer(GST_APP_SRC(client->appsrc), buffer) == GST_FLOW_OK) {
    client->counters.frames_accepted.fetch_add(1, std::memory_order_relaxed);
  }
}
