// Frames from the host into the media path's appsrc. The frame functions
// carry no context, so the intake keeps the one live client.
//
// A frame is taken (copied and pushed) when a branch is attached to the
// media path, its picture is new (picture_sample.h), or unchanged for a
// second (so that a joining viewer still gets a picture), and the rate
// stays within max_fps. Everything else costs a counter and a check.
#pragma once

#include <stdint.h>

#include "client/client_state.h"

// Makes client the live one, feeding appsrc. False when another client is live.
bool frame_intake_install(ReferenceClient* client, GstElement* appsrc);
// Ends the live client's intake: once it returns no frame call touches it.
void frame_intake_remove(ReferenceClient* client);

// The size of the frames the host announced or last sent.
void frame_intake_current_size(ReferenceClient* client, int32_t* width, int32_t* height);

// The FrameSinkOps functions.
void intake_set_frame_size(int32_t width, int32_t height);
void intake_push_frame(const uint8_t* rgba, int32_t width, int32_t height);
