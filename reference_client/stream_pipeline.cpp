#include "stream_pipeline.h"

#include <nice/agent.h>

namespace {

// Values of webrtcbin's enums, whose headers this library does without.
constexpr int kDirectionSendOnly = 2;

const char kPayloadCaps[] = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";

}  // namespace

// Loopback only: 127.0.0.1 is the agent's one local address (so no other
// interface is gathered), no TCP candidates, no UPnP discovery.
void configure_loopback_ice(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  }
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent != nullptr) {
    g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

// The payloader's pad into webrtcbin carries the one, send-only
// transceiver; its codec preferences let the offer be made before the
// first frame has fixed the caps.
bool configure_send_only_transceiver(GstElement* payloader) {
  GstPad* src = gst_element_get_static_pad(payloader, "src");
  GstPad* sink = src != nullptr ? gst_pad_get_peer(src) : nullptr;
  GObject* transceiver = nullptr;
  if (sink != nullptr) g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    GstCaps* caps = gst_caps_from_string(kPayloadCaps);
    g_object_set(transceiver, "direction", kDirectionSendOnly, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    g_object_unref(transceiver);
  }
  if (sink != nullptr) gst_object_unref(sink);
  if (src != nullptr) gst_object_unref(src);
  return transceiver != nullptr;
}

GstElement* build_stream_pipeline(int bitrate_kbps, std::string* why) {
  gchar* launch = g_strdup_printf(
      "appsrc name=frames is-live=true format=time do-timestamp=true block=false"
      " leaky-type=downstream max-buffers=2"
      " ! queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 leaky=downstream"
      " ! videoconvert ! video/x-raw,format=I420,colorimetry=bt601"
      " ! vp8enc deadline=1 cpu-used=8 threads=1 end-usage=cbr lag-in-frames=0"
      " keyframe-max-dist=60 target-bitrate=%d"
      " ! rtpvp8pay name=payloader pt=96 picture-id-mode=15-bit"
      " ! webrtcbin name=webrtc bundle-policy=max-bundle",
      bitrate_kbps * 1000);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch, &error);
  g_free(launch);
  if (error != nullptr) {
    *why = std::string("cannot build the stream pipeline: ") + error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}
