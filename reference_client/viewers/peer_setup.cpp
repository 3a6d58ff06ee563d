#include "viewers/peer_setup.h"

#include <nice/agent.h>

namespace {

// Values of webrtcbin's enums, whose headers this library does without.
constexpr int kDirectionSendOnly = 2;
constexpr int kBundlePolicyMaxBundle = 3;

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
bool configure_send_only_transceiver(GstPad* sink, GstCaps* codec) {
  g_autoptr(GObject) transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver == nullptr) return false;
  g_object_set(transceiver, "direction", kDirectionSendOnly, "codec-preferences", codec, nullptr);
  return true;
}

}  // namespace

GstElement* peer_new_sender(const char* name, const PeerSettings& settings, GstPad** sink, std::string* why) {
  GstElement* webrtc = gst_element_factory_make("webrtcbin", name);
  if (webrtc == nullptr) {
    *why = "webrtcbin is missing";
    return nullptr;
  }
  g_object_set(webrtc, "bundle-policy", kBundlePolicyMaxBundle, nullptr);
  configure_ice(webrtc, settings.ice_addresses);
  if (!settings.stun_server.empty())
    g_object_set(webrtc, "stun-server", settings.stun_server.c_str(), nullptr);
  if (!settings.turn_server.empty())
    g_object_set(webrtc, "turn-server", settings.turn_server.c_str(), nullptr);
  GstPad* pad = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (pad == nullptr || !configure_send_only_transceiver(pad, settings.codec)) {
    if (pad != nullptr) gst_object_unref(pad);
    gst_object_unref(gst_object_ref_sink(webrtc));
    *why = "webrtcbin gives no send transceiver";
    return nullptr;
  }
  *sink = pad;
  return webrtc;
}
