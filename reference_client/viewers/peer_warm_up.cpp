#include "viewers/peer_warm_up.h"

#include <gst/gst.h>
#include <pthread.h>

#include "client/client_log.h"

namespace {

// The elements webrtcbin makes for each peer, whose plugins would
// otherwise load inside the first viewer's negotiation.
constexpr const char* kPeerElements[] = {"webrtcbin", "rtpbin",  "dtlssrtpenc", "dtlssrtpdec",
                                         "srtpenc",   "srtpdec", "nicesrc",     "nicesink"};

void warm_up() {
  pthread_setname_np(pthread_self(), "cvw-warm-up");
  const gint64 start_us = g_get_monotonic_time();
  // A DTLS decoder generates the process's certificate when it is made
  // (once; GStreamer keeps it for every later one). The longest part, so
  // first: a viewer that comes meanwhile loads what else it needs itself.
  GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
  if (dtls != nullptr) gst_object_unref(gst_object_ref_sink(dtls));
  for (const char* name : kPeerElements) {
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(name);
    if (factory == nullptr) continue;
    g_autoptr(GstPluginFeature) loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
  }
  CLIENT_DEBUG("WebRTC plugins loaded and DTLS certificate made in %.0f ms",
               (g_get_monotonic_time() - start_us) / 1000.0);
}

}  // namespace

std::thread peer_warm_up_start() { return std::thread(warm_up); }
