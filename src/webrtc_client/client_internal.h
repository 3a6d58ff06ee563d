// Internal side of the client bridge: the one callback record.
#pragma once

#include "corvane_webrtc_client.h"

// At most one record exists; null until the first successful init and again
// after a release. Touched by the capture thread, and by the stop path only
// after that thread has been joined.
extern ClientCallbacks* client_callback;

// Allocates the record if there is none and (re)sets its connect handler;
// false, with a logged line, only if the allocation fails.
bool init_corvane_webrtc_client_callback();

// Frees the record and nulls client_callback; does nothing without one.
void release_client_callback();

// The record's on_connect_success handler: logs one debug line.
void connect_to_services_success();
