#include "signalling_server.h"

#include <string.h>

#include "frame_intake.h"
#include "http_reply.h"
#include "request_limits.h"
#include "session_description.h"
#include "stream_session.h"
#include "viewer_page.h"

namespace {

// An SDP answer is a few kilobytes; anything near this is not one.
constexpr goffset kMaxBody = 64 * 1024;
constexpr int kListenBacklog = 256;

bool method_is(SoupServerMessage* msg, const char* method) {
  return strcmp(soup_server_message_get_method(msg), method) == 0;
}

void refuse(ReferenceClient* client, SoupServerMessage* msg, guint status, const char* text) {
  client->counters.bad_requests.fetch_add(1);
  reply_text(msg, status, text);
}

void refuse_method(ReferenceClient* client, SoupServerMessage* msg, const char* path,
                   const char* allow) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allow);
  gchar* text = g_strdup_printf("%s takes %s, not %s", path, allow, soup_server_message_get_method(msg));
  refuse(client, msg, SOUP_STATUS_METHOD_NOT_ALLOWED, text);
  g_free(text);
}

void refuse_too_large(ReferenceClient* client, SoupServerMessage* msg) {
  gchar* text = g_strdup_printf("the body is larger than %d bytes", static_cast<int>(kMaxBody));
  refuse(client, msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, text);
  g_free(text);
}

// Loopback alone does not make a request local: a web page open in the
// user's browser can post to 127.0.0.1, or reach it under its own name by
// DNS rebinding. Only requests addressed to this server by a loopback name,
// and from no page but our own, are served.
// A Host header may leave the port out; an Origin always carries it.
bool names_this_server(const char* value, const char* prefix, int port, bool port_optional) {
  if (value == nullptr) return false;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    gchar* with_port = g_strdup_printf("%s%s:%d", prefix, host, port);
    gchar* without_port = g_strdup_printf("%s%s", prefix, host);
    const bool same = g_ascii_strcasecmp(value, with_port) == 0 ||
                      (port_optional && g_ascii_strcasecmp(value, without_port) == 0);
    g_free(with_port);
    g_free(without_port);
    if (same) return true;
  }
  return false;
}

bool request_is_local(ReferenceClient* client, SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (!names_this_server(soup_message_headers_get_one(headers, "Host"), "", client->port, true)) {
    refuse(client, msg, SOUP_STATUS_FORBIDDEN, "the Host header must name this server on 127.0.0.1");
    return false;
  }
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin != nullptr && !names_this_server(origin, "http://", client->port, false)) {
    refuse(client, msg, SOUP_STATUS_FORBIDDEN, "requests from other origins are refused");
    return false;
  }
  return true;
}

// Runs once the headers are in, before the body is read, on every path: a
// request from elsewhere, a wrong method or a declared oversized body is
// refused without reading it.
void screen_request(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                    GHashTable* /*query*/, gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  if (!request_is_local(client, msg)) return;
  const bool post_path = strcmp(path, "/offer") == 0 || strcmp(path, "/answer") == 0;
  const bool get_path = strcmp(path, "/") == 0 || strcmp(path, "/index.html") == 0 ||
                        strcmp(path, "/stats") == 0;
  if (post_path && !method_is(msg, "POST")) {
    refuse_method(client, msg, path, "POST");
    return;
  }
  if (get_path && !method_is(msg, "GET") && !method_is(msg, "HEAD")) {
    refuse_method(client, msg, path, "GET");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > kMaxBody) {
    refuse_too_large(client, msg);
  }
}

// Early handler of every path. libsoup still reads a refused request's
// body (to its end) before it replies; it is not kept.
void screen_and_discard(SoupServer* server, SoupServerMessage* msg, const char* path,
                        GHashTable* query, gpointer data) {
  screen_request(server, msg, path, query, data);
  if (soup_server_message_get_status(msg) != 0) {
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  }
}

// The checks the early screen could not make (chunked bodies).
bool body_fits(ReferenceClient* client, SoupServerMessage* msg) {
  if (soup_server_message_get_request_body(msg)->length <= kMaxBody) return true;
  refuse_too_large(client, msg);
  return false;
}

void serve_page(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                GHashTable* /*query*/, gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  if (strcmp(path, "/") != 0 && strcmp(path, "/index.html") != 0) {
    gchar* text = g_strdup_printf("nothing at %s; the viewer is at /", path);
    refuse(client, msg, SOUP_STATUS_NOT_FOUND, text);
    g_free(text);
    return;
  }
  if (!method_is(msg, "GET") && !method_is(msg, "HEAD")) {
    refuse_method(client, msg, path, "GET");
    return;
  }
  reply_body(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", kViewerPage, kViewerPageLength);
}

void serve_offer(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                 GHashTable* /*query*/, gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  if (strcmp(path, "/offer") != 0) return;  // answered by the screen
  if (!method_is(msg, "POST")) {
    refuse_method(client, msg, path, "POST");
    return;
  }
  if (!body_fits(client, msg)) return;
  if (client->closing) {
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "the stream is shutting down");
    return;
  }
  stream_session_offer(client, msg);
}

void serve_answer(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                  GHashTable* query, gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  if (strcmp(path, "/answer") != 0) return;
  if (!method_is(msg, "POST")) {
    refuse_method(client, msg, path, "POST");
    return;
  }
  if (!body_fits(client, msg)) return;

  // The body is checked first: a malformed answer is refused as such, and
  // never touches the session it names.
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize length = 0;
  const char* text = static_cast<const char*>(g_bytes_get_data(bytes, &length));
  std::string why;
  GstSDPMessage* sdp = parse_answer_sdp(text != nullptr ? text : "", length, &why);
  g_bytes_unref(bytes);
  if (sdp == nullptr) {
    refuse(client, msg, SOUP_STATUS_BAD_REQUEST, why.c_str());
    return;
  }

  const char* session = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "session"))
                                         : nullptr;
  guint64 id = 0;
  if (session == nullptr ||
      !g_ascii_string_to_unsigned(session, 10, 1, G_MAXUINT64, &id, nullptr)) {
    gst_sdp_message_free(sdp);
    refuse(client, msg, SOUP_STATUS_BAD_REQUEST,
           "the answer needs ?session=ID, with the X-Session-Id of its offer");
    return;
  }
  stream_session_answer(client, msg, id, sdp);
}

void serve_stats(SoupServer* /*server*/, SoupServerMessage* msg, const char* path,
                 GHashTable* /*query*/, gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  if (strcmp(path, "/stats") != 0) {
    refuse(client, msg, SOUP_STATUS_NOT_FOUND, "nothing here; the figures are at /stats");
    return;
  }
  if (!method_is(msg, "GET") && !method_is(msg, "HEAD")) {
    refuse_method(client, msg, path, "GET");
    return;
  }
  int32_t width = 0;
  int32_t height = 0;
  frame_intake_current_size(client, &width, &height);
  const ClientCounters& c = client->counters;
  gchar* json = g_strdup_printf(
      "{\"frames_received\":%" G_GUINT64_FORMAT ",\"frames_accepted\":%" G_GUINT64_FORMAT
      ",\"frames_encoded\":%" G_GUINT64_FORMAT ",\"frames_sent\":%" G_GUINT64_FORMAT
      ",\"viewers\":%d,\"session\":%" G_GUINT64_FORMAT ",\"stage\":\"%s\""
      ",\"sessions_started\":%" G_GUINT64_FORMAT ",\"bad_requests\":%" G_GUINT64_FORMAT
      ",\"frame_width\":%d,\"frame_height\":%d,\"max_fps\":%d}\n",
      static_cast<guint64>(c.frames_received.load()), static_cast<guint64>(c.frames_accepted.load()),
      static_cast<guint64>(c.frames_encoded.load()), static_cast<guint64>(c.frames_sent.load()),
      c.viewers.load(), static_cast<guint64>(stream_session_current_id(client)),
      stream_session_stage_name(client), static_cast<guint64>(c.sessions_started.load()),
      static_cast<guint64>(c.bad_requests.load()), width, height, client->max_fps);
  reply_body(msg, SOUP_STATUS_OK, "application/json", json, strlen(json));
  g_free(json);
}

// A listening socket on 127.0.0.1:port. GLib's default backlog of 10
// would drop connections when many clients arrive at once.
GSocket* listening_socket(int port, GError** error) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) return nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
  g_socket_set_listen_backlog(socket, kListenBacklog);
  const bool ok = g_socket_bind(socket, address, TRUE, error) && g_socket_listen(socket, error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!ok) {
    g_object_unref(socket);
    return nullptr;
  }
  return socket;
}

}  // namespace

bool signalling_server_open(ReferenceClient* client, std::string* error) {
  client->server = soup_server_new("server-header", "corvanewebrtc-reference ", nullptr);
  // Early and normal handlers share one path table: the screen is set on
  // every path that has a handler, "/" catching the rest.
  for (const char* path : {"/", "/offer", "/answer", "/stats"}) {
    soup_server_add_early_handler(client->server, path, screen_and_discard, client, nullptr);
  }
  soup_server_add_handler(client->server, "/", serve_page, client, nullptr);
  soup_server_add_handler(client->server, "/offer", serve_offer, client, nullptr);
  soup_server_add_handler(client->server, "/answer", serve_answer, client, nullptr);
  soup_server_add_handler(client->server, "/stats", serve_stats, client, nullptr);
  watch_request_limits(client->server, client->context, static_cast<guint>(client->request_timeout_s),
                       kMaxBody);

  GError* listen_error = nullptr;
  GSocket* socket = listening_socket(client->port, &listen_error);
  const gboolean listening =
      socket != nullptr && soup_server_listen_socket(client->server, socket,
                                                     static_cast<SoupServerListenOptions>(0),
                                                     &listen_error);
  if (socket != nullptr) g_object_unref(socket);
  if (!listening) {
    *error = listen_error != nullptr ? listen_error->message : "unknown error";
    g_clear_error(&listen_error);
    signalling_server_close(client);
    return false;
  }
  return true;
}

void signalling_server_close(ReferenceClient* client) {
  if (client->server == nullptr) return;
  soup_server_disconnect(client->server);
  g_object_unref(client->server);
  client->server = nullptr;
}
