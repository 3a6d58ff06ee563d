// The bearer token on WHEP's requests (CORVANE_WHEP_TOKEN): POST /whep,
// DELETE and PATCH of a viewer need "Authorization: Bearer <token>".
// An address that fails kMostAuthFailures times within a minute is
// answered 429 until the oldest of those failures is a minute old.
// Control thread only.
#pragma once

#include <libsoup/soup.h>

#include "client/client_state.h"

constexpr int kMostAuthFailures = 10;

// Whether msg (to path) needs the token.
bool whep_needs_token(const ReferenceClient* client, SoupServerMessage* msg, const char* path);

// True when msg carries the token; else it is answered 401 (with
// WWW-Authenticate: Bearer) or 429 (with Retry-After) and counted.
bool whep_token_accepted(ReferenceClient* client, SoupServerMessage* msg);

// True when msg carries the token, or none is set; counts nothing.
bool whep_token_present(const ReferenceClient* client, SoupServerMessage* msg);
