// Internal side of the client bridge: the one callback record.
#pragma once

#include "corvane_webrtc_client.h"

// At most one record exists; null until the first successful init and again
// after a release. Touched by the capture thread, and by the stop path only
// after that thread has been joined.
extern ClientCallbacks* client_callback;

bool init_corvane_webrtc_client_callback();
void release_client_callback();
void connect_to_services_success();
