// WHEP (WebRTC-HTTP Egress Protocol) for direct viewing: POST /whep with
// the viewer's offer, answered 201 with a Location and the complete answer;
// DELETE /whep/<id> to leave. Trickle ICE (PATCH) is not offered: both
// sides send complete descriptions, so there is nothing to trickle.
// Control thread only.
#pragma once

#include <libsoup/soup.h>

// The soup handler of /whep and everything under it.
void serve_whep(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                gpointer data);
