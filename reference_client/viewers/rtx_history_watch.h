// Watches one rtprtxsend for requests it cannot answer: a NACK naming a
// packet that has already left its history (a viewer back from a loss
// longer than the history). Such a viewer cannot decode again until the
// next keyframe, so one is asked for at once, upstream from rtprtxsend,
// the way webrtcbin hands on a PLI.
#pragma once

#include <gst/gst.h>

// Attaches to an rtprtxsend that keeps history_ms of the stream; the
// watch lives as long as the element's pads.
void rtx_history_watch_attach(GstElement* rtxsend, guint history_ms);
