/*
 * Maps a path to its Allow list, tests a request's method against such a list, and sends the
 * refusals that count as bad requests.
 */
#include "http/routes.h"

#include <string.h>

#include "http/http_reply.h"

const char* allowed_methods(const char* path) {
  if (strcmp(path, "/") == 0 || strcmp(path, "/index.html") == 0 || strcmp(path, "/stats") == 0 ||
      strcmp(path, "/favicon.ico") == 0) {
    return "GET, HEAD";
  }
  if (strcmp(path, "/whep") == 0) return "POST, OPTIONS";
  // The prefix is 6 characters long, so path + 6 is the id: "/whep/7" passes, while "/whep/" and
  // "/whep/7/x" fall through to null.
  if (g_str_has_prefix(path, "/whep/") && path[6] != '\0' && strchr(path + 6, '/') == nullptr) {
    return "DELETE, OPTIONS";
  }
  return nullptr;
}

bool method_is(SoupServerMessage* msg, const char* method) {
  return strcmp(soup_server_message_get_method(msg), method) == 0;
}

void refuse(ReferenceClient* client, SoupServerMessage* msg, guint status, const char* text) {
  client->counters.bad_requests.fetch_add(1);
  reply_text(msg, status, text);
}

void refuse_method(ReferenceClient* client, SoupServerMessage* msg, const char* path, const char* allow) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allow);
  g_autofree gchar* text =
      g_strdup_printf("%s takes %s, not %s", path, allow, soup_server_message_get_method(msg));
  refuse(client, msg, SOUP_STATUS_METHOD_NOT_ALLOWED, text);
}

bool method_allowed(SoupServerMessage* msg, const char* allow) {
  // The separator is exactly a comma and a space: a list written "GET,HEAD" would stay one piece
  // and match neither method.
  g_auto(GStrv) methods = g_strsplit(allow, ", ", -1);
  for (gchar** m = methods; *m != nullptr; ++m) {
    if (method_is(msg, *m)) return true;
  }
  return false;
}
