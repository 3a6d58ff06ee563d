#include "media/path_watchdog.h"

#include "client/client_log.h"
#include "client/main_context.h"
#include "media/media_path.h"

struct PathWatchdog {
  GSource* tick = nullptr;
  uint64_t accepted = 0;
  uint64_t encoded = 0;
  uint64_t sent = 0;
  uint64_t low_sent = 0;
  int64_t stalled_since_us = 0;  // frames taken and none out since then; 0 when flowing
  bool broken = false;           // from a stall or an error until frames come out again
};

namespace {

constexpr guint kTickMs = 250;

void rebuild(ReferenceClient* client, PathWatchdog* w) {
  w->broken = true;
  w->stalled_since_us = 0;
  if (!media_path_restart(client->media)) CLIENT_LOG("the media path does not start again; retrying");
}

gboolean on_tick(gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  PathWatchdog* w = client->watchdog;
  const uint64_t accepted = client->counters.frames_accepted.load();
  const uint64_t encoded = client->counters.frames_encoded.load();
  const uint64_t sent = client->media->frames_out.load();
  const uint64_t low_sent = client->media->low_frames_out.load();
  const bool taken = accepted != w->accepted;
  // The full layer is idle while every viewer is on the low one.
  const bool out = (encoded != w->encoded && sent != w->sent) || low_sent != w->low_sent;
  w->low_sent = low_sent;
  w->accepted = accepted;
  w->encoded = encoded;
  w->sent = sent;
  const int64_t now = g_get_monotonic_time();
  if (out) {
    if (w->broken) CLIENT_LOG("the media path delivers frames again");
    w->broken = false;
    w->stalled_since_us = 0;
  } else if (taken && w->stalled_since_us == 0) {
    w->stalled_since_us = now;
  } else if (w->stalled_since_us != 0 && now - w->stalled_since_us >= kStallLimitUs) {
    CLIENT_LOG(
        "the media path is stuck: frames are taken but none has been encoded and sent for %d s"
        " (%" G_GUINT64_FORMAT " taken, %" G_GUINT64_FORMAT " encoded); rebuilding it",
        static_cast<int>(kStallLimitUs / G_USEC_PER_SEC), accepted, encoded);
    rebuild(client, w);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void path_watchdog_start(ReferenceClient* client) {
  client->watchdog = new PathWatchdog;
  client->watchdog->tick =
      attach_source(client->context, g_timeout_source_new(kTickMs), on_tick, client, nullptr);
}

void path_watchdog_stop(ReferenceClient* client) {
  if (client->watchdog == nullptr) return;
  clear_source(&client->watchdog->tick);
  delete client->watchdog;
  client->watchdog = nullptr;
}

void path_watchdog_on_error(ReferenceClient* client, const char* why) {
  if (client->watchdog == nullptr) return;
  CLIENT_LOG("the media path failed (%s); rebuilding it", why);
  rebuild(client, client->watchdog);
}

bool path_watchdog_serving(const ReferenceClient* client) {
  // With no branch left, nothing can bring frames out of the rebuilt path
  // to show that it works: refused, the next viewer would wait for ever.
  // It is let in, and a path that still fails is rebuilt again.
  return client->watchdog == nullptr || !client->watchdog->broken || client->media->attached.load() == 0;
}
