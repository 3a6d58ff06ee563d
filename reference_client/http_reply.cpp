#include "http_reply.h"

#include <string.h>

void reply_body(SoupServerMessage* msg, guint status, const char* content_type, const char* body,
                gsize length) {
  soup_server_message_set_status(msg, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // One request per connection: an idle kept-alive connection would have
  // no request, and so no deadline, to end it.
  soup_message_headers_replace(headers, "Connection", "close");
  soup_server_message_set_response(msg, content_type, SOUP_MEMORY_COPY, body, length);
}

void reply_text(SoupServerMessage* msg, guint status, const char* text) {
  gchar* line = g_strdup_printf("%u %s: %s\n", status, soup_status_get_phrase(status), text);
  reply_body(msg, status, "text/plain; charset=utf-8", line, strlen(line));
  g_free(line);
}
