// The client's control thread: its own GMainContext, on which the
// signalling server and every stream session run.
#pragma once

#include "client_state.h"

// Starts the thread and its server on 127.0.0.1:client->port. Returns once
// the server listens (true) or could not (false, the thread is gone).
bool control_thread_start(ReferenceClient* client);

// Ends the session, closes the server and joins the thread. Must not be
// called on the control thread.
void control_thread_stop(ReferenceClient* client);

bool on_control_thread(const ReferenceClient* client);
