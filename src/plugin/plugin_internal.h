// Internal functions of the capture plugin, shared between its files.
#pragma once

#include <stdint.h>

#include "corvane_webrtc_client.h"
#include "cvchat_plugin.h"
#include "platform.h"

// Rendering-event handler handed out by InitCaptureCtx. Records the host's
// EGL state and starts a capture unless one is already started and not
// yet joined (then it logs once and returns). Runs on the host's render
// thread with its context current.
void initEglCtx(int32_t event_id);

// Frees any previous image buffer and allocates width * height * 4 bytes
// into plugin.image_buffer; false (and a logged line) if that fails or a
// side is not positive. Called only with no capture thread running.
bool apply_image_buffer(int32_t width, int32_t height);

// Frees plugin.image_buffer and nulls it; does nothing if it is null.
// Called only with no capture thread running.
void release_image_buffer();

// Creates the capture thread with default attributes into
// plugin.capture_thread and records it as started; a failure is logged
// and leaves no thread. Called by initEglCtx under its lifecycle lock.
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

// The capture thread's body: its own EGL context and client, the capture
// loop until a stop is requested, then teardown on the same thread.
// Always returns null.
void* capture_thread_main(void* unused);

// The off-screen context of the calling thread. init_egl keeps what it
// creates privately and makes it current; false (with its line logged)
// after giving back whatever it had made. release_egl gives it all back on
// the same thread and may be called after a failed init_egl.
bool init_egl();
void release_egl();

// The one live client handle; touched only by the capture thread.
extern CorvaneWebRTCClient* webrtc_client;
