// Session descriptions. The checks and edits of SDP are pure functions
// over GstSDPMessage (their own table test covers them); webrtcbin's
// descriptions wrap them as GstWebRTCSessionDescription.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <stdint.h>

#include <string>
#include <vector>

// A viewer's offer, checked: status 0 when usable, else the HTTP status
// to refuse it with (400 not SDP, no video to receive, or VP8 only under a
// payload type RTP does not allow for it; 406 no VP8) and a one-line
// reason.
struct ViewerOffer {
  guint status = 0;
  std::string reason;
  GstSDPMessage* sdp = nullptr;  // owned; set when usable
  int vp8_payload = -1;          // the offer's payload type for VP8
  std::string mid;               // of its video section
  // The ID the offer gives the transport-wide sequence number header
  // extension, or 0 when it offers none (or only under an ID the one-byte
  // header form cannot carry).
  int twcc_extension_id = 0;
};
ViewerOffer check_viewer_offer(const char* text, gsize length);
void viewer_offer_clear(ViewerOffer* offer);

// Drops every candidate whose address is not on the loopback: this client
// talks to this machine only.
void keep_loopback_candidates(GstSDPMessage* sdp);

// One local candidate as webrtcbin reports it: its media line and its
// "candidate:..." text.
struct GatheredCandidate {
  guint mline;
  std::string text;
};

// The stream's sender identity, announced in a=ssrc lines.
struct SsrcAnnouncement {
  uint32_t ssrc = 0;
  std::string cname;
  std::string stream;  // msid: stream id
  std::string track;   // msid: track id
};

// The transport-wide sequence number header extension
// (draft-holmer-rmcat-transport-wide-cc-extensions-01).
constexpr const char* kTwccExtensionUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The local description as sent, complete (not trickled): the gathered
// candidates it lacks added to their media sections, an end-of-candidates
// mark in each, and in each media section that sends, a=ssrc lines for
// ssrc when it has none, and, when twcc_extension_id is not 0, the
// transport-wide header extension under that ID (the viewer's own).
// Returns a newly allocated string.
gchar* complete_description_text(const GstSDPMessage* local, const std::vector<GatheredCandidate>& candidates,
                                 const SsrcAnnouncement& ssrc, int twcc_extension_id = 0);
