/*
 * Answers a stats request by building one JSON object in a growing string, from the client's
 * atomic counters, the intake's frame size and text appended by the viewer and rate modules. The
 * object is written strictly left to right, so each piece has to leave the string where the next
 * one can continue. A wrong method ends in refuse_method, which itself adds to the bad_requests
 * figure reported here.
 */
#include "http/stats_endpoint.h"

#include "client/client_state.h"
#include "http/http_reply.h"
#include "http/routes.h"
#include "janus_publish/janus_publisher.h"
#include "media/frame_intake.h"
#include "rate/rate_control.h"
#include "viewers/viewer_session.h"

void serve_stats(SoupServer* /*server*/, SoupServerMessage* msg, const char* path, GHashTable* /*query*/,
                 gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  if (!method_allowed(msg, "GET, HEAD")) {
    refuse_method(client, msg, path, "GET, HEAD");
    return;
  }
  int32_t width = 0;
  int32_t height = 0;
  // Read under the intake's lock, so width and height belong to the same frame size even while the
  // host is pushing frames.
  frame_intake_current_size(client, &width, &height);
  const ClientCounters& c = client->counters;
  g_autoptr(GString) json = g_string_new(nullptr);
  // The status line's names first (what a user reads), then the older
  // keys the tools and tests read: read_back is frames_received, taken is
  // frames_accepted, watching is viewers_connected and joining the rest of
  // viewers.
  const int watching = c.viewers_connected.load();
  // Two separate loads are no snapshot: should watching come out above sessions, joining is held
  // at 0 instead of going negative. With 5 sessions and 3 watching, joining is 2.
  const int sessions = c.viewers.load();
  g_string_append_printf(
      json,
      "{\"read_back\":%" G_GUINT64_FORMAT ",\"frames_taken\":%" G_GUINT64_FORMAT
      ",\"encoded\":%" G_GUINT64_FORMAT ",\"sent\":%" G_GUINT64_FORMAT ",\"watching\":%d,\"joining\":%d,",
      static_cast<guint64>(c.frames_received.load()), static_cast<guint64>(c.frames_accepted.load()),
      static_cast<guint64>(c.frames_encoded.load()), static_cast<guint64>(c.frames_sent.load()), watching,
      sessions > watching ? sessions - watching : 0);
  // The counters are loaded afresh, so frames_received can be ahead of read_back in the same
  // reply. The text ends in an open viewer_list key, and whatever is appended next becomes its
  // value.
  g_string_append_printf(
      json,
      "\"frames_received\":%" G_GUINT64_FORMAT ",\"frames_accepted\":%" G_GUINT64_FORMAT
      ",\"frames_encoded\":%" G_GUINT64_FORMAT ",\"frames_sent\":%" G_GUINT64_FORMAT
      ",\"viewers\":%d,\"viewers_connected\":%d,\"viewers_total\":%" G_GUINT64_FORMAT
      ",\"max_viewers\":%d,\"session\":%" G_GUINT64_FORMAT
      ",\"stage\":\"%s\""
      ",\"sessions_started\":%" G_GUINT64_FORMAT ",\"bad_requests\":%" G_GUINT64_FORMAT
      ",\"keyframes_forced\":%" G_GUINT64_FORMAT
      ",\"frame_width\":%d,\"frame_height\":%d,\"max_fps\":%d,\"viewer_list\":",
      static_cast<guint64>(c.frames_received.load()), static_cast<guint64>(c.frames_accepted.load()),
      static_cast<guint64>(c.frames_encoded.load()), static_cast<guint64>(c.frames_sent.load()),
      c.viewers.load(), c.viewers_connected.load(), static_cast<guint64>(c.viewers_total.load()),
      client->max_viewers, static_cast<guint64>(client->last_viewer_number), viewer_sessions_stage(client),
      static_cast<guint64>(c.sessions_started.load()), static_cast<guint64>(c.bad_requests.load()),
      static_cast<guint64>(c.keyframes_forced.load()), width, height, client->max_fps);
  viewer_sessions_describe(client, json);
  // Lands between the viewer list and the janus keys, whose text brings its own leading comma.
  rate_control_describe(client->rate, json);
  // The publisher into Janus: what it does, and how many tries it took.
  g_string_append_printf(json, ",\"janus\":\"%s\",\"janus_attempts\":%" G_GUINT64_FORMAT,
                         client->janus != nullptr ? janus_publisher_state_name(client->janus) : "off",
                         client->janus != nullptr ? janus_publisher_attempts(client->janus) : 0);
  g_string_append(json, "}\n");
  // reply_body has libsoup copy the bytes, so the string may be freed on return.
  reply_body(msg, SOUP_STATUS_OK, "application/json", json->str, json->len);
}
