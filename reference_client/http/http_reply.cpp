#include "http/http_reply.h"

#include <string.h>

namespace {

// libsoup knows no phrase for 429 (RFC 6585).
const char* status_phrase(guint status) {
  return status == 429 ? "Too Many Requests" : soup_status_get_phrase(status);
}

void common_headers(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // One request per connection: an idle kept-alive connection would have
  // no request, and so no deadline, to end it.
  soup_message_headers_replace(headers, "Connection", "close");
}

}  // namespace

void reply_body(SoupServerMessage* msg, guint status, const char* content_type, const char* body,
                gsize length) {
  soup_server_message_set_status(msg, status, status_phrase(status));
  common_headers(msg);
  soup_server_message_set_response(msg, content_type, SOUP_MEMORY_COPY, body, length);
}

void reply_text(SoupServerMessage* msg, guint status, const char* text) {
  g_autofree gchar* line = g_strdup_printf("%u %s: %s\n", status, status_phrase(status), text);
  reply_body(msg, status, "text/plain; charset=utf-8", line, strlen(line));
}

void reply_empty(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  common_headers(msg);
  soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}
