// The steps of a webrtcbin negotiation that every peer of the stream takes
// the same way, whichever side offers: a viewer answering its offer, the
// publisher offering to an SFU.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <string>

// What a webrtcbin promise came back with (after waiting for it).
struct PeerReply {
  bool replied = false;                 // false: interrupted or expired
  const GstStructure* reply = nullptr;  // owned by the promise; may be null even when replied
  std::string error;                    // webrtcbin's error, empty when none
};
PeerReply peer_reply(GstPromise* promise);

// Makes the description that reply's field ("offer" or "answer") holds
// webrtcbin's local description; gathering starts with it. False when the
// reply (which may be null) holds none.
bool peer_set_local_from_reply(GstElement* webrtc, const GstStructure* reply, const char* field);

// Gives webrtcbin the peer's description of type, made of sdp (which it
// takes); promise is told the outcome.
void peer_set_remote_description(GstElement* webrtc, GstWebRTCSDPType type, GstSDPMessage* sdp,
                                 GstPromise* promise);

GstWebRTCICEGatheringState peer_gathering_state(GObject* webrtc);
GstWebRTCPeerConnectionState peer_connection_state(GObject* webrtc);
