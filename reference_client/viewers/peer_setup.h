// A webrtcbin set up to send the media path's one VP8 stream: bundled
// (max-bundle), ICE on one local address only, one send-only transceiver
// on a sink pad of its own. Used for every peer that takes the stream over
// WebRTC: a viewer, or a publisher to another server.
#pragma once

#include <gst/gst.h>

#include <string>

struct PeerSettings {
  // The agent's only local address: loopback for viewers on this machine.
  std::string ice_address = "127.0.0.1";
  // What the transceiver offers or accepts: the payloader's RTP caps, with
  // the payload type the peer uses for VP8.
  GstCaps* codec = nullptr;  // borrowed
};

// A new webrtcbin (floating) and, in *sink, its stream input (a reference).
// Null and why on failure.
GstElement* peer_new_sender(const char* name, const PeerSettings& settings, GstPad** sink, std::string* why);
