// The client watches its own shared path (appsrc to payloader): frames
// taken while someone watches must come out of it encoded and sent. If
// they are taken but none comes out for kStallLimitUs, or a shared element
// posts an error, the client logs one line and rebuilds the path (its
// elements are stopped and started again; the branches and their viewers
// stay). Until frames come out again, a new viewer is refused with 503
// rather than answered with a stream that never comes, but for the first
// one after every branch has gone: only a viewer can bring frames out.
// Control thread only.
#pragma once

#include <stdint.h>

#include "client/client_state.h"

// Long enough for the encoder's first frame after a viewer joins (tens of
// milliseconds) on a loaded machine, short enough that viewers see a
// freeze, not the end of the stream.
constexpr int64_t kStallLimitUs = 2 * 1000 * 1000;

void path_watchdog_start(ReferenceClient* client);
void path_watchdog_stop(ReferenceClient* client);

// A shared element posted an error: rebuild now.
void path_watchdog_on_error(ReferenceClient* client, const char* why);

// False while the path is known not to deliver: then no viewer is taken.
bool path_watchdog_serving(const ReferenceClient* client);
