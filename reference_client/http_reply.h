// Replies of the signalling server. Every reply is marked uncacheable and
// closes its connection.
#pragma once

#include <libsoup/soup.h>

// A text/plain reply (the message ends with a newline added here).
void reply_text(SoupServerMessage* msg, guint status, const char* text);
void reply_body(SoupServerMessage* msg, guint status, const char* content_type, const char* body,
                gsize length);
