// Frames from the host to the current session's appsrc. The frame
// functions carry no context, so the intake keeps the one live client.
#pragma once

#include <stdint.h>

#include "client_state.h"

// Makes client the live one. False when another client is live.
bool frame_intake_install(ReferenceClient* client);
// Ends the live client's intake: once it returns no frame call touches it.
void frame_intake_remove(ReferenceClient* client);

// Points the intake at a session's appsrc (null: nobody watches, frames
// are counted and dropped without a copy).
void frame_intake_attach(ReferenceClient* client, GstElement* appsrc);
void frame_intake_detach(ReferenceClient* client, GstElement* appsrc);

// The size a new session's appsrc starts with.
void frame_intake_current_size(ReferenceClient* client, int32_t* width, int32_t* height);

// The FrameSinkOps functions.
void intake_set_frame_size(int32_t width, int32_t height);
void intake_push_frame(const uint8_t* rgba, int32_t width, int32_t height);
