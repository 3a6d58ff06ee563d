// Internal functions of the capture plugin, shared between its files.
#pragma once

#include <stdint.h>

#include "corvane_webrtc_client.h"
#include "cvchat_plugin.h"

// Rendering-event handler handed out by InitCaptureCtx.
void initEglCtx(int32_t event_id);

bool apply_image_buffer(int32_t width, int32_t height);
void release_image_buffer();
void start_capture_thread();

// True from a successful thread creation until that thread has been joined.
// Read by the rendering event, written by the starter and the stopper.
bool capture_thread_is_started();

// Mark the calling thread as the capture thread, and no longer so: the
// first and the last act of capture_thread_main.
void enter_capture_thread();
void leave_capture_thread();

// Keeps the library mapped from the first capture start on; called by the
// rendering event before it creates the thread.
void pin_library();

void* capture_thread_main(void* unused);

// The off-screen context of the calling thread. init_egl keeps what it
// creates privately; release_egl gives it all back on the same thread.
bool init_egl();
void release_egl();

// The one live client handle; touched only by the capture thread.
extern CorvaneWebRTCClient* webrtc_client;
