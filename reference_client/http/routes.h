// The signalling server's paths and the methods each takes.
//   /, /index.html   GET, HEAD   the viewer page
//   /favicon.ico     GET, HEAD   none (204), so that browsers stop asking
//   /stats           GET, HEAD   the figures, JSON
//   /whep            POST        a viewer's offer, answered 201 (WHEP)
//   /whep/<id>       DELETE      that viewer leaves
// Both WHEP paths also answer OPTIONS. With CORVANE_WHEP_TOKEN set, their
// POST, DELETE and PATCH need it (whep_auth.h).
#pragma once

#include <libsoup/soup.h>

#include "client/client_state.h"

// The Allow value for path, or null when nothing is served there.
const char* allowed_methods(const char* path);

// Counts a refused request and replies with status and a one-line reason.
void refuse(ReferenceClient* client, SoupServerMessage* msg, guint status, const char* text);
// 405 with the path's Allow header.
void refuse_method(ReferenceClient* client, SoupServerMessage* msg, const char* path, const char* allow);

bool method_is(SoupServerMessage* msg, const char* method);

// True when msg's method is one of the allow list ("GET, HEAD").
bool method_allowed(SoupServerMessage* msg, const char* allow);
