// The client's control thread: its own GMainContext, on which the media
// path is started and stopped, and the signalling server, the viewer
// sessions and the pipeline's bus are served.
#pragma once

#include "client/client_state.h"

// Starts the thread, the media path and the server on
// 127.0.0.1:client->port. Returns once the server listens (true) or could
// not (false, the thread is gone and nothing of it is left).
bool control_thread_start(ReferenceClient* client);

// Ends the viewers, stops the media path, closes the server and joins the
// thread. Must not be called on the control thread.
void control_thread_stop(ReferenceClient* client);

bool on_control_thread(const ReferenceClient* client);
