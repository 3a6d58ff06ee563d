// The library's own diagnostics. CLIENT_LOG: one prefixed line on stderr
// each, for what a host's user must see (a refused setting, a viewer that
// came or went), unmixed in a terminal or logcat's stderr capture.
// CLIENT_DEBUG: GStreamer's debug system under the category "corvanewebrtc"
// (GST_DEBUG=corvanewebrtc:6), for the detail nobody needs by default.
#pragma once

#include <gst/gst.h>
#include <stdio.h>

GST_DEBUG_CATEGORY_EXTERN(corvane_debug);

#define CLIENT_LOG(fmt, ...) fprintf(stderr, "corvanewebrtc: " fmt "\n", ##__VA_ARGS__)
#define CLIENT_DEBUG(fmt, ...) GST_CAT_DEBUG(corvane_debug, fmt, ##__VA_ARGS__)
#define CLIENT_TRACE(object, fmt, ...) GST_CAT_DEBUG_OBJECT(corvane_debug, object, fmt, ##__VA_ARGS__)

// Registers the category; called once GStreamer is initialised.
void client_log_init();
