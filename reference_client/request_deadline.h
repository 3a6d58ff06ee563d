// Deadlines for incoming requests: a request must be read whole within a
// few seconds of its start, or its connection is shut down. libsoup itself
// waits forever for a client that stalls mid-request or idles between
// requests. Control thread only.
#pragma once

#include <libsoup/soup.h>

// Watches every request of server; sources go to context.
void watch_request_deadlines(SoupServer* server, GMainContext* context, guint seconds);
