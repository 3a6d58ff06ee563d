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

// True while the library is being unloaded with a capture running; the
// capture thread then leaves every loader call to the unloading thread.
bool capture_unloading();

void* capture_thread_main(void* unused);

// The off-screen context of the calling thread. init_egl keeps what it
// creates privately; release_egl gives it all back on the same thread.
bool init_egl();
void release_egl();

// The one live client handle; touched only by the capture thread.
extern CorvaneWebRTCClient* webrtc_client;
