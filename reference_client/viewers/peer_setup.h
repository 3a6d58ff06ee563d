// A webrtcbin set up to send the media path's one VP8 stream: bundled
// (max-bundle), ICE on the given local addresses only, one send-only transceiver
// on a sink pad of its own. Used for every peer that takes the stream over
// WebRTC: a viewer, or a publisher to another server.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <mutex>
#include <string>
#include <vector>

#include "viewers/session_description.h"

struct PeerSettings {
  // The agent's only local addresses: loopback for viewers on this machine.
  std::vector<std::string> ice_addresses = {"127.0.0.1"};
  // webrtcbin's stun-server and turn-server values, or empty.
  std::string stun_server;
  std::string turn_server;
  // What the transceiver offers or accepts: the payloader's RTP caps, with
  // the payload type the peer uses for VP8.
  GstCaps* codec = nullptr;  // borrowed
  // Repair of lost packets, used when the peer's offer asks for it:
  // retransmission (NACK answered from RTX) and forward error correction
  // (ULPFEC in RED) with this share of redundancy, 0 for none.
  bool retransmit = false;
  int fec_percent = 0;
  // The stream's rate, which sizes the retransmission history.
  int bitrate_kbps = 4000;
  int max_fps = 30;
};

// A new webrtcbin (floating) and, in *sink, its stream input (a reference).
// Null and why on failure.
GstElement* peer_new_sender(const char* name, const PeerSettings& settings, GstPad** sink, std::string* why);

// The candidates webrtcbin reports from its own thread while it gathers,
// kept for the complete description that is sent once gathering is done.
class CandidateLog {
 public:
  void add(guint mline, const gchar* candidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(GatheredCandidate{mline, candidate != nullptr ? candidate : ""});
  }
  std::vector<GatheredCandidate> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::vector<GatheredCandidate> list_;
};
