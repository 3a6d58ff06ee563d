#include "http/whep_endpoint.h"

#include <string.h>

#include "client/client_state.h"
#include "http/http_reply.h"
#include "http/routes.h"
#include "http/whep_auth.h"
#include "media/path_watchdog.h"
#include "viewers/session_description.h"
#include "viewers/viewer_session.h"

namespace {

// A full viewer may try again this many seconds later.
constexpr const char* kRetryAfterS = "5";
// A path being rebuilt delivers again within a second or two.
constexpr const char* kRebuildRetryAfterS = "2";

// The preflight a browser sends before a cross-origin request. Requests
// from other origins are refused before they get here, so this answers
// only our own page (which needs no preflight) and clients that send no
// Origin at all.
void answer_options(const ReferenceClient* client, SoupServerMessage* msg, const char* allow, bool endpoint) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  reply_empty(msg, SOUP_STATUS_NO_CONTENT);
  soup_message_headers_replace(headers, "Allow", allow);
  if (endpoint) soup_message_headers_replace(headers, "Accept-Post", "application/sdp");
  // The ICE servers before the offer, so that a viewer gathers relay
  // candidates: only for those who have the token, as they hold the TURN
  // credentials (a preflight carries no token, and gets none).
  if (endpoint && whep_token_present(client, msg)) whep_add_ice_servers(client, msg);
  const char* origin = soup_message_headers_get_one(request, "Origin");
  if (origin != nullptr) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin);
    soup_message_headers_replace(headers, "Access-Control-Allow-Methods", allow);
    soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Content-Type, Authorization");
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Location, Link");
    soup_message_headers_replace(headers, "Vary", "Origin");
  }
}

void post_offer(ReferenceClient* client, SoupServerMessage* msg) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* type = soup_message_headers_get_content_type(request, nullptr);
  if (type == nullptr || g_ascii_strcasecmp(type, "application/sdp") != 0) {
    refuse(client, msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
           "the offer must be sent as Content-Type: application/sdp");
    return;
  }
  g_autoptr(GBytes) bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize length = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &length));
  ViewerOffer offer = check_viewer_offer(text != nullptr ? text : "", length);
  if (offer.status != 0) {
    refuse(client, msg, offer.status, offer.reason.c_str());
    return;
  }
  if (client->closing) {
    viewer_offer_clear(&offer);
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the stream is shutting down");
    return;
  }
  if (!path_watchdog_serving(client)) {
    viewer_offer_clear(&offer);
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE,
               "the stream's media path is being rebuilt after a fault; try again shortly");
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After",
                                 kRebuildRetryAfterS);
    return;
  }
  if (static_cast<int>(client->viewers.size()) >= client->max_viewers) {
    viewer_offer_clear(&offer);
    g_autofree gchar* why =
        client->max_viewers == 1
            ? g_strdup("this stream already has its 1 viewer; try again later")
            : g_strdup_printf("this stream already has its %d viewers; try again later", client->max_viewers);
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, why);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", kRetryAfterS);
    return;
  }
  viewer_session_start(client, msg, &offer);
}

}  // namespace

void whep_add_ice_servers(const ReferenceClient* client, SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const std::string& link : client->network.ice_server_links) {
    soup_message_headers_append(headers, "Link", link.c_str());
  }
}

void serve_whep(SoupServer* /*server*/, SoupServerMessage* msg, const char* path, GHashTable* /*query*/,
                gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  const char* allow = allowed_methods(path);
  if (allow == nullptr) {
    g_autofree gchar* text = g_strdup_printf("nothing at %s; viewers POST their offer to /whep", path);
    refuse(client, msg, SOUP_STATUS_NOT_FOUND, text);
    return;
  }
  if (!method_allowed(msg, allow)) {
    refuse_method(client, msg, path, allow);
    return;
  }
  const bool endpoint = strcmp(path, "/whep") == 0;
  if (method_is(msg, "OPTIONS")) {
    answer_options(client, msg, allow, endpoint);
  } else if (endpoint) {
    post_offer(client, msg);
  } else if (viewer_session_delete(client, path + strlen("/whep/"))) {
    reply_text(msg, SOUP_STATUS_OK, "the viewer has left");
  } else {
    refuse(client, msg, SOUP_STATUS_NOT_FOUND, "no viewer has this id (it left, or never was)");
  }
}
