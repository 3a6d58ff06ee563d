// The client's SFU settings from the environment: CORVANE_JANUS_URL (set:
// publish into Janus), CORVANE_JANUS_ROOM (default 1234) and
// CORVANE_ICE_ADDRESS (the publisher's ICE address, default 127.0.0.1).
#pragma once

#include "janus_publish/janus_publisher.h"

// False (with a log line) when a setting is set but unusable. *enabled
// tells whether the client publishes at all.
bool read_janus_settings(JanusSettings* settings, bool* enabled);
