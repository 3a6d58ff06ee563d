#include "media/frame_intake.h"

#include <gst/app/gstappsrc.h>

#include <mutex>

#include "client/client_log.h"
#include "media/media_path.h"
#include "media/picture_sample.h"
#include "media/rate_budget.h"
#include "media/row_copy.h"

struct FrameIntake {
  GstElement* appsrc = nullptr;
  // Frames are copied into buffers of this pool: memory already mapped
  // and faulted in, reused once the encoder is done with a frame, so that
  // a taken frame costs its copy and not a fresh 4.9 MB allocation.
  GstBufferPool* pool = nullptr;
  gsize pool_frame_size = 0;
  int32_t frame_width = 1280;
  int32_t frame_height = 960;
  int32_t caps_width = 0;
  int32_t caps_height = 0;
  PictureSample last_taken;
  int64_t last_taken_us = 0;
  RateBudget rate;
};

namespace {

// Guards live_client and its intake. Held across one frame's copy and
// push, so that removing the client waits for a frame in flight.
std::mutex intake_mutex;
ReferenceClient* live_client = nullptr;

// Larger frames than this are refused: 16384 x 16384 RGBA is already 1 GiB.
constexpr int32_t kMaxSide = 16384;
// An unchanged picture is still sent this often.
constexpr int64_t kRepeatUs = G_USEC_PER_SEC;

bool size_is_valid(int32_t width, int32_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// The nominal rate is the most frames will come at; the encoder plans its
// bitrate per frame by it.
void set_caps_locked(ReferenceClient* client, int32_t width, int32_t height) {
  FrameIntake* in = client->intake;
  g_autoptr(GstCaps) caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", "width",
                                                G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                                GST_TYPE_FRACTION, client->max_fps, 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(in->appsrc), caps);
  in->caps_width = width;
  in->caps_height = height;
}

// Frames in flight at most: appsrc's two, the queue's two, the one being
// converted, and the one just copied; one more is dropped, not waited for.
constexpr guint kPoolFrames = 8;
// Buffers made up front. The pool hands buffers out oldest returned first:
// with one, a frame that is done before the next arrives (the usual case)
// gives the same buffer back each time, its pages and lines still
// resident, and a second buffer is made only once two frames overlap.
constexpr guint kPoolFramesAtStart = 1;

void drop_pool_locked(FrameIntake* in) {
  if (in->pool == nullptr) return;
  // Buffers still in the pipeline are freed as they come back.
  gst_buffer_pool_set_active(in->pool, FALSE);
  gst_object_unref(in->pool);
  in->pool = nullptr;
  in->pool_frame_size = 0;
}

// A buffer for a frame of size bytes, from a pool of that size (made anew
// when the size changes). Null when every buffer is in flight.
GstBuffer* frame_buffer_locked(FrameIntake* in, gsize size) {
  if (in->pool == nullptr || in->pool_frame_size != size) {
    drop_pool_locked(in);
    in->pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(in->pool);
    gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(size), kPoolFramesAtStart,
                                      kPoolFrames);
    if (!gst_buffer_pool_set_config(in->pool, config) || !gst_buffer_pool_set_active(in->pool, TRUE)) {
      drop_pool_locked(in);
      return nullptr;
    }
    in->pool_frame_size = size;
  }
  GstBuffer* buffer = nullptr;
  GstBufferPoolAcquireParams params = {};
  params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
  if (gst_buffer_pool_acquire_buffer(in->pool, &buffer, &params) != GST_FLOW_OK) return nullptr;
  return buffer;
}

}  // namespace

bool frame_intake_install(ReferenceClient* client, GstElement* appsrc) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (live_client != nullptr) return false;
  client->intake = new FrameIntake;
  client->intake->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  set_caps_locked(client, client->intake->frame_width, client->intake->frame_height);
  live_client = client;
  return true;
}

void frame_intake_remove(ReferenceClient* client) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (live_client == client) live_client = nullptr;
  if (client->intake != nullptr) {
    drop_pool_locked(client->intake);
    gst_object_unref(client->intake->appsrc);
    delete client->intake;
    client->intake = nullptr;
  }
}

void frame_intake_current_size(ReferenceClient* client, int32_t* width, int32_t* height) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  *width = client->intake != nullptr ? client->intake->frame_width : 0;
  *height = client->intake != nullptr ? client->intake->frame_height : 0;
}

void intake_set_frame_size(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  if (live_client == nullptr) return;
  if (!size_is_valid(width, height)) {
    CLIENT_LOG("set_frame_size(%d, %d) ignored: not a usable size", width, height);
    return;
  }
  FrameIntake* in = live_client->intake;
  in->frame_width = width;
  in->frame_height = height;
  if (in->caps_width != width || in->caps_height != height) set_caps_locked(live_client, width, height);
}

void intake_push_frame(const uint8_t* rgba, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(intake_mutex);
  ReferenceClient* client = live_client;
  if (client == nullptr) return;
  client->counters.frames_received.fetch_add(1, std::memory_order_relaxed);
  if (rgba == nullptr || !size_is_valid(width, height)) return;
  FrameIntake* in = client->intake;
  if (client->media->attached.load(std::memory_order_relaxed) == 0) {
    // Nobody watches: nothing is encoded. The next viewer's first frame
    // is taken at once.
    picture_forget(&in->last_taken);
    return;
  }
  const int64_t now = g_get_monotonic_time();
  const bool is_new = picture_differs(in->last_taken, rgba, width, height);
  if (!is_new && now - in->last_taken_us < kRepeatUs) return;
  if (!rate_budget_take(&in->rate, client->max_fps, now)) return;

  const gsize size = static_cast<gsize>(width) * static_cast<gsize>(height) * 4u;
  GstBuffer* buffer = frame_buffer_locked(in, size);
  if (buffer == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return;
  }
  copy_rows_reversed(map.data, rgba, width, height);
  gst_buffer_unmap(buffer, &map);
  picture_keep(&in->last_taken, rgba, width, height);
  in->last_taken_us = now;

  // A frame of a new size carries its caps change in order with it.
  if (width != in->caps_width || height != in->caps_height) {
    in->frame_width = width;
    in->frame_height = height;
    set_caps_locked(client, width, height);
  }
  // appsrc never blocks (it is leaky), so this returns at once.
  if (gst_app_src_push_buffer(GST_APP_SRC(in->appsrc), buffer) == GST_FLOW_OK) {
    client->counters.frames_accepted.fetch_add(1, std::memory_order_relaxed);
  }
}
