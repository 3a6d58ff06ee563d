// The stream's GStreamer pipeline: the frames' appsrc through VP8 into
// webrtcbin, set up for one send-only video stream over loopback ICE.
#pragma once

#include <gst/gst.h>

#include <string>

// appsrc "frames" ! queue ! videoconvert ! I420 BT.601 ! vp8enc
// ! rtpvp8pay "payloader" ! webrtcbin "webrtc". Null (and why) on failure.
GstElement* build_stream_pipeline(int bitrate_kbps, std::string* why);

// 127.0.0.1 as the agent's only local address, no TCP candidates, no UPnP.
void configure_loopback_ice(GstElement* webrtc);

// Makes the payloader's transceiver send-only with VP8 preferences, so the
// offer can be made before the first frame. False when there is none.
bool configure_send_only_transceiver(GstElement* payloader);
