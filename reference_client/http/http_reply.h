// Replies of the signalling server. Every reply is marked uncacheable and
// closes its connection.
#pragma once

#include <libsoup/soup.h>

// A text/plain reply: "STATUS Phrase: text" on one line (the newline is
// added here).
void reply_text(SoupServerMessage* msg, guint status, const char* text);
void reply_body(SoupServerMessage* msg, guint status, const char* content_type, const char* body,
                gsize length);
// A reply without a body (204 and the like).
void reply_empty(SoupServerMessage* msg, guint status);
