// The viewer sessions: one webrtcbin each, a branch of the media path's
// tee, from the viewer's WHEP offer to its leaving. webrtcbin's events
// come on its own threads and are handled here on the control thread.
// Control thread only.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include "client/client_state.h"
#include "viewers/session_description.h"

// Starts a viewer for msg (a POST /whep whose offer passed its checks,
// taken from offer) and replies to it, once ICE gathering is done, with
// 201 and the complete answer, or with an error.
void viewer_session_start(ReferenceClient* client, SoupServerMessage* msg, ViewerOffer* offer);

// Ends the viewer with that id (its DELETE). False when there is none.
bool viewer_session_delete(ReferenceClient* client, const char* id);

// Ends every viewer, answering a request that still waits with 503 and why.
void viewer_sessions_end_all(ReferenceClient* client, const char* why);

// An error message of the pipeline from inside a viewer's webrtcbin ends
// that viewer only. False when source belongs to no viewer.
bool viewer_sessions_element_failed(ReferenceClient* client, GstObject* source, const char* why);

// The stats: the viewers as a JSON array, and what they do in one word
// (idle, connecting, connected).
void viewer_sessions_describe(const ReferenceClient* client, GString* json);
const char* viewer_sessions_stage(const ReferenceClient* client);
