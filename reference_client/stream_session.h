// One viewer's stream: the encoding pipeline ending in webrtcbin, from the
// offer through the answer to the connection. One session at a time; a new
// offer request ends the previous session. Runs on the control thread.
#pragma once

#include <gst/sdp/sdp.h>
#include <libsoup/soup.h>
#include <stdint.h>

#include "client_state.h"

// Starts a session for msg (a POST /offer) and replies to it with the
// complete offer once ICE gathering is done, or with an error.
void stream_session_offer(ReferenceClient* client, SoupServerMessage* msg);

// Applies sdp (taken) as the answer of session id, replying to msg.
void stream_session_answer(ReferenceClient* client, SoupServerMessage* msg, uint64_t id,
                           GstSDPMessage* sdp);

// Ends the current session, if any, answering a request that still waits
// with 503 and why.
void stream_session_end_current(ReferenceClient* client, const char* why);

// What the current session is doing, for the stats endpoint.
const char* stream_session_stage_name(const ReferenceClient* client);
uint64_t stream_session_current_id(const ReferenceClient* client);
