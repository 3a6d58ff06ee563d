// The media side of publishing to an SFU: one more branch of the media
// path's tee (media/fanout.h), a webrtcbin set up like a viewer's
// (viewers/peer_setup.h: max-bundle, rtcp-mux, ICE on one given address)
// that makes a complete send-only offer and takes the SFU's answer. Made,
// used and removed on the control thread; what webrtcbin reports comes
// back there as events.
#pragma once

#include <gst/gst.h>

#include <string>

struct MediaPath;
struct PublisherBranch;
struct RateControl;

enum class PublisherEvent {
  kOfferReady,   // text: the complete offer SDP
  kOfferFailed,  // text: why
  kAnswerApplied,
  kAnswerRejected,  // text: why
  kConnected,
  kConnectionLost,  // text: why (failed, closed)
};

// Called on the control thread; never after publisher_branch_remove.
using PublisherEventFn = void (*)(gpointer owner, PublisherEvent event, const std::string& text);

struct PublisherBranchSettings {
  MediaPath* media;       // the client's media path
  GMainContext* context;  // the control thread's
  std::string ice_address;
  std::string stun_server;  // webrtcbin's stun-server, or empty
  std::string turn_server;  // webrtcbin's turn-server, or empty
  // The encoder's rate control: the SFU's REMB makes the publisher one
  // more peer whose estimate the main encoder follows. Null: none.
  RateControl* rate = nullptr;
};

// Adds the branch and starts its offer. Null (and why) on failure.
PublisherBranch* publisher_branch_add(const PublisherBranchSettings& settings, PublisherEventFn on_event,
                                      gpointer owner, std::string* why);

// Hands the SFU's answer to webrtcbin; the outcome comes as an event.
void publisher_branch_apply_answer(PublisherBranch* branch, const char* sdp_text);

// True when source is the branch's webrtcbin or inside it.
bool publisher_branch_owns(const PublisherBranch* branch, GstObject* source);

// Takes the branch off the tee (the fan-out disposes of it); no event
// follows. Null is ignored.
void publisher_branch_remove(PublisherBranch* branch);
