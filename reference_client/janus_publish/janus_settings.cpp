/*
 * Turns environment variables into JanusSettings and decides whether the client publishes at all.
 * Each variable is read through one helper, checked, and then copied over its default. The first
 * unusable value ends the reading with a log line and false, so the settings may then be half
 * filled. The STUN and TURN servers are left as the caller had them.
 */
#include "janus_publish/janus_settings.h"

#include <gio/gio.h>
#include <stdlib.h>

#include "client/client_log.h"

namespace {

constexpr int64_t kDefaultRoom = 1234;
const char kDefaultIceAddress[] = "127.0.0.1";

// An empty variable counts as unset, so an empty CORVANE_JANUS_URL turns publishing off and is not
// reported as a bad URL.
const char* setting(const char* name) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

// An absolute http(s) URL with a host, without query or fragment: the
// client appends session and handle ids to it.
bool valid_janus_url(const char* text) {
  g_autoptr(GUri) uri = g_uri_parse(text, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  return (g_strcmp0(scheme, "http") == 0 || g_strcmp0(scheme, "https") == 0) && host != nullptr &&
         *host != '\0' && g_uri_get_query(uri) == nullptr && g_uri_get_fragment(uri) == nullptr &&
         g_uri_get_userinfo(uri) == nullptr;
}

// A unicast IP literal that a socket can be bound to.
bool valid_ice_address(const char* text) {
  g_autoptr(GInetAddress) address = g_inet_address_new_from_string(text);
  return address != nullptr && !g_inet_address_get_is_any(address) &&
         !g_inet_address_get_is_multicast(address);
}

}  // namespace

bool read_janus_settings(JanusSettings* settings, bool* enabled) {
  const char* url = setting("CORVANE_JANUS_URL");
  const char* room = setting("CORVANE_JANUS_ROOM");
  const char* ice = setting("CORVANE_ICE_ADDRESS");
  *enabled = url != nullptr;
  settings->room = kDefaultRoom;
  settings->ice_address = kDefaultIceAddress;
  settings->display = "cvchat";
  if (url != nullptr) {
    if (!valid_janus_url(url)) {
      CLIENT_LOG(
          "CORVANE_JANUS_URL=%s is not an http:// or https:// URL of Janus' API"
          " (like http://127.0.0.1:8088/janus)",
          url);
      return false;
    }
    settings->url = url;
    while (settings->url.size() > 1 && settings->url.back() == '/') settings->url.pop_back();
  }
  if (room != nullptr) {
    // The upper bound G_MAXINT64 keeps the cast below from turning negative; 0, a sign or trailing
    // text is refused.
    guint64 parsed = 0;
    // Janus' numeric ids are unsigned 64-bit; JSON carries signed ones.
    if (!g_ascii_string_to_unsigned(room, 10, 1, G_MAXINT64, &parsed, nullptr)) {
      CLIENT_LOG("CORVANE_JANUS_ROOM=%s is not a room number from 1 to %" G_GINT64_FORMAT, room, G_MAXINT64);
      return false;
    }
    settings->room = static_cast<int64_t>(parsed);
  }
  if (ice != nullptr) {
    if (!valid_ice_address(ice)) {
      CLIENT_LOG("CORVANE_ICE_ADDRESS=%s is not a unicast IP address of this machine", ice);
      return false;
    }
    settings->ice_address = ice;
  }
  // Not an error: the caller still gets true, with *enabled false.
  if (url == nullptr && room != nullptr) {
    CLIENT_LOG("CORVANE_JANUS_ROOM is set but CORVANE_JANUS_URL is not: nothing is published");
  }
  return true;
}
