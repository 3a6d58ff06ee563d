#include "media/media_path.h"

#include <gst/rtp/rtp.h>

#include "client/client_log.h"
#include "client/client_state.h"
#include "media/encoder_settings.h"
#include "media/fanout.h"

namespace {

// Counts encoded frames on their way to the payloader.
GstPadProbeReturn on_encoded_frame(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  ClientCounters* counters = static_cast<ClientCounters*>(data);
  counters->frames_encoded.fetch_add(1, std::memory_order_relaxed);
  if (counters->viewers_connected.load(std::memory_order_relaxed) > 0 ||
      counters->publishing.load(std::memory_order_relaxed)) {
    counters->frames_sent.fetch_add(1, std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

// Counts the frames leaving the shared path: the last packet of each
// carries the marker.
gboolean count_frame_out(GstBuffer** buffer, guint /*index*/, gpointer data) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) {
    MediaPath* path = static_cast<MediaPath*>(data);
    if (gst_rtp_buffer_get_marker(&rtp)) path->frames_out.fetch_add(1);
    path->bytes_out.fetch_add(gst_buffer_get_size(*buffer), std::memory_order_relaxed);
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

gboolean count_low_frame_out(GstBuffer** buffer, guint /*index*/, gpointer data) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) {
    if (gst_rtp_buffer_get_marker(&rtp)) static_cast<MediaPath*>(data)->low_frames_out.fetch_add(1);
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

GstPadProbeReturn on_low_output(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), count_low_frame_out, data);
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_low_frame_out(&buffer, 0, data);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_shared_output(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), count_frame_out, data);
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_frame_out(&buffer, 0, data);
  }
  return GST_PAD_PROBE_OK;
}

// The low layer's frames go no further than its queue's input while no
// viewer takes it: its scaler and encoder then cost nothing.
GstPadProbeReturn gate_low_layer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  return static_cast<MediaPath*>(data)->low_viewers.load() > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Nor does the full layer's encoder get frames while every branch is on
// the low layer for good; the branch that takes it again asks for a
// keyframe before it lets frames through (fanout.cpp).
GstPadProbeReturn gate_full_layer(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  return static_cast<MediaPath*>(data)->full_viewers.load() > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// The low layer's size follows the picture's: half of each side, even.
GstPadProbeReturn follow_picture_size(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  int width = 0;
  int height = 0;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
    return GST_PAD_PROBE_OK;
  g_autoptr(GstCaps) half = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, MAX(2, (width / 2) & ~1),
                                                "height", G_TYPE_INT, MAX(2, (height / 2) & ~1), nullptr);
  g_object_set(static_cast<MediaPath*>(data)->low_size, "caps", half, nullptr);
  return GST_PAD_PROBE_OK;
}

// The shared elements from the source down to both payloaders, in the
// order the frames pass them.
constexpr const char* kSharedElements[] = {"frames",    "intake_queue", "convert",     "i420",
                                           "raw",       "encoder",      "payloader",   "low_queue",
                                           "low_scale", "low_size",     "low_encoder", "low_payloader"};

}  // namespace

bool media_path_restart(MediaPath* path) {
  std::vector<GstElement*> list;
  for (const char* name : kSharedElements) {
    if (GstElement* element = gst_bin_get_by_name(GST_BIN(path->pipeline), name)) list.push_back(element);
  }
  // Stopped from the source on, so that nothing pushes into a stopped
  // element; started from the payloader back, so that each is ready for
  // what the one before it sends.
  for (GstElement* element : list) gst_element_set_state(element, GST_STATE_READY);
  bool started = true;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    started &= gst_element_sync_state_with_parent(*it) != 0;
  for (GstElement* element : list) gst_object_unref(element);
  return started;
}

MediaPath* media_path_new(int bitrate_kbps, GMainContext* control, ClientCounters* counters,
                          std::string* why) {
  // A fixed ssrc, announced in the payloader's caps, so that the answers
  // can name it: stacks that route RTP to a track by ssrc need it. The
  // low layer's packets carry the same, and the same timestamps.
  const uint32_t ssrc = g_random_int_range(1, G_MAXINT32);
  const uint32_t timestamp_offset = g_random_int();
  // The main encoder runs on the intake queue's thread, as before there
  // was a second layer; the low one on its own queue's.
  g_autofree gchar* encode = g_strdup_printf("%s target-bitrate=%d", kEncoderSettings, bitrate_kbps * 1000);
  g_autofree gchar* pay =
      g_strdup_printf("pt=96 picture-id-mode=15-bit ssrc=%u timestamp-offset=%u", ssrc, timestamp_offset);
  g_autofree gchar* launch = g_strdup_printf(
      "appsrc name=frames is-live=true format=time do-timestamp=true block=false"
      " leaky-type=downstream max-buffers=2"
      " ! queue name=intake_queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
      " ! videoconvert name=convert ! capsfilter name=i420 caps=video/x-raw,format=I420,colorimetry=bt601"
      " ! tee name=raw"
      " ! vp8enc name=encoder %s ! rtpvp8pay name=payloader %s ! tee name=fanout allow-not-linked=true"
      " raw. ! queue name=low_queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
      " ! videoscale name=low_scale ! capsfilter name=low_size"
      " ! vp8enc name=low_encoder %s %s ! rtpvp8pay name=low_payloader %s"
      " ! tee name=low_fanout allow-not-linked=true",
      encode, pay, encode, kLowLayerSettings, pay);
  g_autoptr(GError) error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch, &error);
  if (error != nullptr) {
    *why = std::string("cannot build the media path: ") + error->message;
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  MediaPath* path = new MediaPath;
  path->pipeline = pipeline;
  path->appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
  path->tee = gst_bin_get_by_name(GST_BIN(pipeline), "fanout");
  path->layers[0].tee = GST_ELEMENT(gst_object_ref(path->tee));
  path->layers[0].encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
  path->layers[1].tee = gst_bin_get_by_name(GST_BIN(pipeline), "low_fanout");
  path->layers[1].encoder = gst_bin_get_by_name(GST_BIN(pipeline), "low_encoder");
  path->low_size = gst_bin_get_by_name(GST_BIN(pipeline), "low_size");
  path->control = g_main_context_ref(control);
  path->counters = counters;
  path->ssrc = ssrc;

  g_autoptr(GstElement) payloader = gst_bin_get_by_name(GST_BIN(pipeline), "payloader");
  g_autoptr(GstPad) encoded = gst_element_get_static_pad(payloader, "sink");
  gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_encoded_frame, counters, nullptr);
  g_autoptr(GstPad) shared_out = gst_element_get_static_pad(path->tee, "sink");
  gst_pad_add_probe(shared_out,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_shared_output, path, nullptr);
  g_autoptr(GstPad) full_in = gst_element_get_static_pad(path->layers[0].encoder, "sink");
  gst_pad_add_probe(full_in, GST_PAD_PROBE_TYPE_BUFFER, gate_full_layer, path, nullptr);
  g_autoptr(GstPad) low_out = gst_element_get_static_pad(path->layers[1].tee, "sink");
  gst_pad_add_probe(low_out,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_low_output, path, nullptr);
  g_autoptr(GstElement) low_queue = gst_bin_get_by_name(GST_BIN(pipeline), "low_queue");
  g_autoptr(GstPad) low_in = gst_element_get_static_pad(low_queue, "sink");
  gst_pad_add_probe(low_in, GST_PAD_PROBE_TYPE_BUFFER, gate_low_layer, path, nullptr);
  g_autoptr(GstElement) scale = gst_bin_get_by_name(GST_BIN(pipeline), "low_scale");
  g_autoptr(GstPad) scale_in = gst_element_get_static_pad(scale, "sink");
  gst_pad_add_probe(scale_in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, follow_picture_size, path, nullptr);
  return path;
}

bool media_path_start(MediaPath* path) {
  return gst_element_set_state(path->pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void media_path_stop(MediaPath* path) {
  gst_element_set_state(path->pipeline, GST_STATE_NULL);
  fanout_remove_all(path);
}

void media_path_free(MediaPath* path) {
  if (path == nullptr) return;
  gst_object_unref(path->tee);
  for (MediaLayer& layer : path->layers) {
    gst_object_unref(layer.tee);
    gst_object_unref(layer.encoder);
  }
  gst_object_unref(path->low_size);
  gst_object_unref(path->appsrc);
  gst_object_unref(path->pipeline);
  g_main_context_unref(path->control);
  delete path;
}

GstCaps* media_path_rtp_caps(const MediaPath* path) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                             G_TYPE_STRING, "VP8", "payload", G_TYPE_INT, path->payload_type, "clock-rate",
                             G_TYPE_INT, 90000, "ssrc", G_TYPE_UINT, path->ssrc, nullptr);
}
