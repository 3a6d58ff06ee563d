// WHEP (WebRTC-HTTP Egress Protocol) for direct viewing: POST /whep with
// the viewer's offer, answered 201 with a Location and the complete answer;
// DELETE /whep/<id> to leave. The 201 (and an OPTIONS with the token)
// carry the ICE servers as Link headers, rel="ice-server". Trickle ICE (PATCH) is not offered: both
// sides send complete descriptions, so there is nothing to trickle.
// Control thread only.
#pragma once

#include <libsoup/soup.h>

#include "client/client_state.h"

// The soup handler of /whep and everything under it.
void serve_whep(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                gpointer data);

// Appends a Link header for each STUN and TURN server to msg's reply.
void whep_add_ice_servers(const ReferenceClient* client, SoupServerMessage* msg);
