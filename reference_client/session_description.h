// Session descriptions without the WebRTC library's headers: webrtcbin's
// description type is a small boxed struct, reached through GObject, and
// its SDP through gst_sdp_*.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <string>
#include <vector>

// The boxed type of webrtcbin's "local-description" property.
GType session_description_type(GstElement* webrtc);

// A new boxed description of type answer holding a copy of sdp.
gpointer session_description_new_answer(GType type, const GstSDPMessage* sdp);

// The SDP inside a boxed description (owned by the description).
const GstSDPMessage* session_description_sdp(gconstpointer description);

// Checks that text is an SDP answer that webrtcbin can use and parses it.
// On failure returns null and sets why to a sentence for the client.
GstSDPMessage* parse_answer_sdp(const char* text, gsize length, std::string* why);

// Drops every candidate whose address is not on the loopback: this client
// talks to this machine only.
void keep_loopback_candidates(GstSDPMessage* sdp);

// One local candidate as webrtcbin reports it: its media line and its
// "candidate:..." text.
struct GatheredCandidate {
  guint mline;
  std::string text;
};

// The offer as sent: the local description with the gathered candidates
// that it lacks added to their media sections, and an end-of-candidates
// mark in each. Returns a newly allocated string.
gchar* offer_text_with_candidates(const GstSDPMessage* local,
                                  const std::vector<GatheredCandidate>& candidates);
