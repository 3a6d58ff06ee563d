#include "http/signalling_server.h"

#include <string.h>

#include "http/http_reply.h"
#include "http/request_limits.h"
#include "http/routes.h"
#include "http/stats_endpoint.h"
#include "http/viewer_page.h"
#include "http/whep_auth.h"
#include "http/whep_endpoint.h"

namespace {

// An SDP offer is a few kilobytes; anything near this is not one.
constexpr goffset kMaxBody = 64 * 1024;
constexpr int kListenBacklog = 256;

void refuse_too_large(ReferenceClient* client, SoupServerMessage* msg) {
  g_autofree gchar* text = g_strdup_printf("the body is larger than %d bytes", static_cast<int>(kMaxBody));
  refuse(client, msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, text);
}

// An address alone does not make a request ours: a web page open in the
// user's browser can post to 127.0.0.1 (or a LAN address), or reach it
// under a name of its own by DNS rebinding. Only requests addressed to this
// server by one of its names (its listen address, its host's addresses
// when bound to all, CORVANE_PUBLIC_HOST), and from no page but our own,
// are served.
// A Host header may leave the port out; an Origin always carries it.
bool names_this_server(const NetworkSettings& network, const char* value, const char* prefix, int port,
                       bool port_optional) {
  if (value == nullptr) return false;
  for (const std::string& host : network.host_names) {
    g_autofree gchar* with_port = g_strdup_printf("%s%s:%d", prefix, host.c_str(), port);
    g_autofree gchar* without_port = g_strdup_printf("%s%s", prefix, host.c_str());
    if (g_ascii_strcasecmp(value, with_port) == 0 ||
        (port_optional && g_ascii_strcasecmp(value, without_port) == 0)) {
      return true;
    }
  }
  return false;
}

bool request_is_local(ReferenceClient* client, SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (!names_this_server(client->network, soup_message_headers_get_one(headers, "Host"), "", client->port,
                         true)) {
    g_autofree gchar* text = g_strdup_printf("the Host header must name this server (%s)",
                                             network_url_host(client->network).c_str());
    refuse(client, msg, SOUP_STATUS_FORBIDDEN, text);
    return false;
  }
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin != nullptr && !names_this_server(client->network, origin, "http://", client->port, false)) {
    refuse(client, msg, SOUP_STATUS_FORBIDDEN, "requests from other origins are refused");
    return false;
  }
  return true;
}

// Runs once the headers are in, before the body is read, on every path: a
// request from elsewhere, a wrong method or a declared oversized body is
// refused without reading it. libsoup still reads a refused request's body
// (to its end) before it replies; it is not kept.
void screen_request(SoupServer* /*server*/, SoupServerMessage* msg, const char* path, GHashTable* /*query*/,
                    gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  const char* allow = allowed_methods(path);
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (!request_is_local(client, msg)) {
    // refused
  } else if (whep_needs_token(client, msg, path) && !whep_token_accepted(client, msg)) {
    // refused: 401 or 429
  } else if (allow != nullptr && !method_allowed(msg, allow)) {
    refuse_method(client, msg, path, allow);
  } else if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
             soup_message_headers_get_content_length(headers) > kMaxBody) {
    refuse_too_large(client, msg);
  }
  if (soup_server_message_get_status(msg) != 0) {
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  }
}

// The check the early screen could not make (chunked bodies).
bool body_fits(ReferenceClient* client, SoupServerMessage* msg) {
  if (soup_server_message_get_request_body(msg)->length <= kMaxBody) return true;
  refuse_too_large(client, msg);
  return false;
}

void serve_page(SoupServer* /*server*/, SoupServerMessage* msg, const char* path, GHashTable* /*query*/,
                gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  const char* allow = allowed_methods(path);
  if (allow == nullptr) {
    g_autofree gchar* text = g_strdup_printf("nothing at %s; the viewer is at /", path);
    refuse(client, msg, SOUP_STATUS_NOT_FOUND, text);
  } else if (!method_allowed(msg, allow)) {
    refuse_method(client, msg, path, allow);
  } else if (strcmp(path, "/favicon.ico") == 0) {
    // Browsers ask for it on their own; there is none, and that is no error.
    reply_empty(msg, SOUP_STATUS_NO_CONTENT);
  } else {
    reply_body(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", kViewerPage, kViewerPageLength);
  }
}

void serve_whep_checked(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                        gpointer data) {
  if (!body_fits(static_cast<ReferenceClient*>(data), msg)) return;
  serve_whep(server, msg, path, query, data);
}

void serve_stats_checked(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                         gpointer data) {
  if (strcmp(path, "/stats") != 0) {
    refuse(static_cast<ReferenceClient*>(data), msg, SOUP_STATUS_NOT_FOUND,
           "nothing here; the figures are at /stats");
    return;
  }
  serve_stats(server, msg, path, query, data);
}

// A listening socket on the listen address and port ("::" takes IPv4 as
// well, as Linux binds it by default). GLib's default backlog of 10 would
// drop connections when many clients arrive at once.
GSocket* listening_socket(const std::string& listen_address, int port, GError** error) {
  g_autoptr(GInetAddress) host = g_inet_address_new_from_string(listen_address.c_str());
  GSocket* socket =
      g_socket_new(g_inet_address_get_family(host), G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (socket == nullptr) return nullptr;
  g_autoptr(GSocketAddress) address = g_inet_socket_address_new(host, static_cast<guint16>(port));
  g_socket_set_listen_backlog(socket, kListenBacklog);
  if (!g_socket_bind(socket, address, TRUE, error) || !g_socket_listen(socket, error)) {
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
  for (const char* path : {"/", "/whep", "/stats"}) {
    soup_server_add_early_handler(client->server, path, screen_request, client, nullptr);
  }
  soup_server_add_handler(client->server, "/", serve_page, client, nullptr);
  soup_server_add_handler(client->server, "/whep", serve_whep_checked, client, nullptr);
  soup_server_add_handler(client->server, "/stats", serve_stats_checked, client, nullptr);
  watch_request_limits(client->server, client->context, static_cast<guint>(client->request_timeout_s),
                       kMaxBody);

  g_autoptr(GError) listen_error = nullptr;
  g_autoptr(GSocket) socket = listening_socket(client->network.listen_address, client->port, &listen_error);
  const gboolean listening =
      socket != nullptr && soup_server_listen_socket(client->server, socket,
                                                     static_cast<SoupServerListenOptions>(0), &listen_error);
  if (!listening) {
    *error = listen_error != nullptr ? listen_error->message : "unknown error";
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
