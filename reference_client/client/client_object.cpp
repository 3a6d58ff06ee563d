// The library's two entry points and its one live client.
#include <stdlib.h>

#include <mutex>

#include "client/client_log.h"
#include "client/client_state.h"
#include "client/control_thread.h"
#include "client/network_settings.h"
#include "janus_publish/janus_settings.h"
#include "media/frame_intake.h"
#include "media/media_path.h"

namespace {

const FrameSinkOps kFrameSinkOps = {intake_set_frame_size, intake_push_frame};

// Serialises create and destroy; guards created.
std::mutex lifecycle_mutex;
ReferenceClient* created = nullptr;

constexpr int kDefaultPort = 8090;
constexpr int kDefaultMaxFps = 30;
constexpr int kDefaultBitrateKbps = 4000;
constexpr int kDefaultRequestTimeoutS = 5;
constexpr int kDefaultMaxViewers = 8;
// Forward error correction costs its share of the bitrate on every viewer
// that offers it, lossy path or not; retransmission repairs on demand.
// None until measurement on a lossy path says otherwise.
constexpr int kDefaultFecPercent = 0;
constexpr int kMostFecPercent = 50;
// Each viewer costs a webrtcbin with its threads and an ICE agent; well
// past this the one encoder's output is not the limit any more.
constexpr int kMostViewers = 64;

// An integer setting from the environment; false (with a log line) when it
// is set but not a number in [min, max].
bool read_setting(const char* name, int fallback, int min, int max, int* value) {
  const char* text = getenv(name);
  *value = fallback;
  if (text == nullptr || *text == '\0') return true;
  gint64 parsed = 0;
  if (!g_ascii_string_to_signed(text, 10, min, max, &parsed, nullptr)) {
    CLIENT_LOG("%s=%s is not a number from %d to %d", name, text, min, max);
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

// GStreamer is initialised once and never deinitialised: a later create
// in the same process finds it ready.
bool media_stack_ready() {
  g_autoptr(GError) error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    CLIENT_LOG("GStreamer does not start: %s", error != nullptr ? error->message : "?");
    return false;
  }
  client_log_init();
  static const char* const kElements[] = {"appsrc", "queue",     "videoconvert", "vp8enc",     "rtpvp8pay",
                                          "tee",    "webrtcbin", "nicesrc",      "dtlssrtpenc"};
  for (const char* name : kElements) {
    g_autoptr(GstElementFactory) factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      CLIENT_LOG(
          "GStreamer element %s is missing (install gstreamer1.0-plugins-base, -good, -bad"
          " and gstreamer1.0-nice)",
          name);
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" CORVANE_EXPORT void* createCorvaneWebRTCClient(ClientCallbacks* callbacks) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  if (created != nullptr) {
    CLIENT_LOG("a client is already live; this library serves one at a time, create refused");
    return nullptr;
  }
  int port = 0;
  int max_fps = 0;
  int bitrate = 0;
  int request_timeout = 0;
  int max_viewers = 0;
  int fec_percent = 0;
  JanusSettings janus;
  NetworkSettings network;
  bool publish = false;
  if (!read_setting("CORVANE_SIGNALLING_PORT", kDefaultPort, 1, 65535, &port) ||
      !read_setting("CORVANE_MAX_FPS", kDefaultMaxFps, 1, 120, &max_fps) ||
      !read_setting("CORVANE_BITRATE_KBPS", kDefaultBitrateKbps, 100, 50000, &bitrate) ||
      !read_setting("CORVANE_REQUEST_TIMEOUT_S", kDefaultRequestTimeoutS, 1, 3600, &request_timeout) ||
      !read_setting("CORVANE_MAX_VIEWERS", kDefaultMaxViewers, 1, kMostViewers, &max_viewers) ||
      !read_setting("CORVANE_FEC_PERCENT", kDefaultFecPercent, 0, kMostFecPercent, &fec_percent) ||
      !read_network_settings(&network) || !read_janus_settings(&janus, &publish) || !media_stack_ready()) {
    return nullptr;
  }

  ReferenceClient* client = new ReferenceClient();  // value-initialised: what is not set here is zero
  client->frame_sink_ops = &kFrameSinkOps;
  client->on_connect_success = callbacks != nullptr ? callbacks->on_connect_success : nullptr;
  client->port = port;
  client->max_fps = max_fps;
  client->bitrate_kbps = bitrate;
  client->request_timeout_s = request_timeout;
  client->max_viewers = max_viewers;
  client->network = network;
  client->fec_percent = fec_percent;
  janus.stun_server = network.stun_server;
  janus.turn_server = network.turn_server;
  client->janus_settings = publish ? new JanusSettings(janus) : nullptr;
  if (!control_thread_start(client)) {
    delete client->janus_settings;
    delete client;
    return nullptr;
  }
  frame_intake_install(client, client->media->appsrc);
  created = client;
  CLIENT_LOG("viewer page at http://%s:%d/%s", network_url_host(network).c_str(), port,
             network.token.empty() ? "" : "#token=... (CORVANE_WHEP_TOKEN)");
  return client;
}

extern "C" CORVANE_EXPORT void destoryCorvaneWebRTCClient(void* object) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  ReferenceClient* client = static_cast<ReferenceClient*>(object);
  // Destroying nothing is no error: a host destroys the handle it got
  // even when the create gave it no client.
  if (client == nullptr) return;
  if (client != created) {
    CLIENT_LOG("destroy of %p ignored: not the live client", object);
    return;
  }
  if (on_control_thread(client)) {
    // Joining the control thread from itself would never return.
    CLIENT_LOG("destroy from inside a client callback refused");
    return;
  }
  frame_intake_remove(client);
  control_thread_stop(client);
  created = nullptr;
  delete client->janus_settings;
  delete client;
}
