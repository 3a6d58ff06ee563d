#include "viewers/peer_setup.h"

#include <nice/agent.h>

#include "viewers/rtx_history_watch.h"

namespace {

// Sender reports go out at least once a second (rtpsession's RTCP
// interval is drawn from 0.5 to 1.5 times this, reconsidered by at most
// 1.22): some stacks (libdatachannel) send their receiver reports only in
// reply to one, and those reports are how a viewer shows it is still
// there. RTCP's usual 5 s minimum is for sessions of many members; one
// viewer's reports cost a few hundred bytes a second.
constexpr guint64 kRtcpMinIntervalNs = 500 * GST_MSECOND;

// Retransmission history: a packet asked for again (NACK) can be sent as
// long as it is in the history. At least one second of the stream, so
// that a viewer whose round trip is long, or whose loss is bursty, still
// gets its packets back; by time, with a packet count to match it at the
// stream's bitrate twice over (rtprtxsend's default of 100 packets is a
// quarter of a second at 4 Mbit/s).
constexpr guint kRtxHistoryMs = 1000;
constexpr guint kBytesPerPacket = 1200;

struct RepairTuning {
  guint rtx_packets;
};

// Elements that webrtcbin makes as negotiation goes on get their settings
// here, from whatever thread adds them.
void on_deep_element_added(GstBin* /*bin*/, GstBin* /*sub*/, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const char* name = GST_OBJECT_NAME(factory);
  if (g_strcmp0(name, "rtpsession") == 0) {
    g_object_set(element, "rtcp-min-interval", kRtcpMinIntervalNs, nullptr);
  } else if (g_strcmp0(name, "rtprtxsend") == 0) {
    const RepairTuning* tuning = static_cast<const RepairTuning*>(data);
    g_object_set(element, "max-size-time", kRtxHistoryMs, "max-size-packets", tuning->rtx_packets, nullptr);
    rtx_history_watch_attach(element, kRtxHistoryMs);
  }
}

void free_tuning(gpointer data, GClosure* /*closure*/) { delete static_cast<RepairTuning*>(data); }

// The given local addresses only (so no other interface is gathered), no
// TCP candidates, no UPnP discovery.
void configure_ice(GstElement* webrtc, const std::vector<std::string>& addresses) {
  g_autoptr(GObject) ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  }
  g_autoptr(GObject) agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent == nullptr) return;
  g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, text.c_str())) {
      nice_agent_add_local_address(NICE_AGENT(agent), &address);
    }
  }
}

// The sink pad carries the one transceiver; its codec preferences let the
// description be made before the first packet has fixed the caps.
// Retransmission and FEC are answered only when the offer has them (rtx,
// red and ulpfec payload types): webrtcbin adds them to the answer, and
// its rtprtxsend, rtpredenc and rtpulpfecenc, only then.
bool configure_send_only_transceiver(GstPad* sink, const PeerSettings& settings) {
  g_autoptr(GObject) transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver == nullptr) return false;
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               settings.codec, "do-nack", settings.retransmit ? TRUE : FALSE, nullptr);
  if (settings.fec_percent > 0) {
    g_object_set(transceiver, "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage",
                 static_cast<guint>(settings.fec_percent), nullptr);
  }
  return true;
}

}  // namespace

GstElement* peer_new_sender(const char* name, const PeerSettings& settings, GstPad** sink, std::string* why) {
  GstElement* webrtc = gst_element_factory_make("webrtcbin", name);
  if (webrtc == nullptr) {
    *why = "webrtcbin is missing";
    return nullptr;
  }
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  configure_ice(webrtc, settings.ice_addresses);
  if (!settings.stun_server.empty())
    g_object_set(webrtc, "stun-server", settings.stun_server.c_str(), nullptr);
  if (!settings.turn_server.empty())
    g_object_set(webrtc, "turn-server", settings.turn_server.c_str(), nullptr);
  const guint packets_per_second = static_cast<guint>(settings.bitrate_kbps) * 1000u / 8u / kBytesPerPacket +
                                   static_cast<guint>(settings.max_fps);
  g_signal_connect_data(webrtc, "deep-element-added", G_CALLBACK(on_deep_element_added),
                        new RepairTuning{2 * packets_per_second * kRtxHistoryMs / 1000u}, free_tuning,
                        static_cast<GConnectFlags>(0));
  GstPad* pad = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (pad == nullptr || !configure_send_only_transceiver(pad, settings)) {
    if (pad != nullptr) gst_object_unref(pad);
    gst_object_unref(gst_object_ref_sink(webrtc));
    *why = "webrtcbin gives no send transceiver";
    return nullptr;
  }
  *sink = pad;
  return webrtc;
}
