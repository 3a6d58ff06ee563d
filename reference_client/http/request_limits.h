// Limits on incoming requests that libsoup does not enforce itself: a
// request must be read whole within a few seconds of its start, and its
// body may not grow past a size, or its connection is shut down. Without
// them a client that stalls is waited for forever and a body of any size
// is kept in memory. Control thread only.
#pragma once

#include <libsoup/soup.h>

// Watches every request of server; sources go to context.
void watch_request_limits(SoupServer* server, GMainContext* context, guint seconds, goffset max_body);
