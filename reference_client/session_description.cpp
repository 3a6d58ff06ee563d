/*
 * Checks, edits and converts the SDP on both sides of the offer and answer exchange. For an
 * answer, parse_answer_sdp vets the client's text, keep_loopback_candidates strips it and
 * session_description_new_answer boxes a copy for webrtcbin; for an offer, session_description_sdp
 * reaches into the boxed local description and offer_text_with_candidates turns it into text. The
 * functions share no state. The boxed side rests on DescriptionFields matching the struct that
 * webrtcbin registers, since the record is reached by plain casts.
 */
#include "session_description.h"

#include <string.h>

namespace {

// Layout of webrtcbin's session description: the SDP type, then the SDP.
struct DescriptionFields {
  int type;
  GstSDPMessage* sdp;
};
constexpr int kSdpTypeAnswer = 3;

// A session-level attribute applies to all media sections, so the search falls back from the
// section to the message.
bool has_attribute(const GstSDPMessage* sdp, const GstSDPMedia* media, const char* key) {
  return gst_sdp_media_get_attribute_val(media, key) != nullptr ||
         gst_sdp_message_get_attribute_val(sdp, key) != nullptr;
}

// The address field of a candidate attribute value:
// foundation component transport priority address port "typ" type ...
std::string candidate_address(const char* value) {
  const char* p = value;
  for (int field = 0; field < 4; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return "";
    while (*p == ' ') ++p;
  }
  const char* end = strchr(p, ' ');
  return end ? std::string(p, end) : std::string(p);
}

// Compares text and resolves nothing, so a host name such as abc.local does not match.
bool is_loopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

}  // namespace

GType session_description_type(GstElement* webrtc) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "local-description");
  return spec != nullptr ? spec->value_type : G_TYPE_INVALID;
}

gpointer session_description_new_answer(GType type, const GstSDPMessage* sdp) {
  // The boxed copy function deep-copies the SDP, so a stack record with a
  // borrowed SDP is a valid source.
  DescriptionFields fields = {kSdpTypeAnswer, const_cast<GstSDPMessage*>(sdp)};
  return g_boxed_copy(type, &fields);
}

const GstSDPMessage* session_description_sdp(gconstpointer description) {
  return static_cast<const DescriptionFields*>(description)->sdp;
}

GstSDPMessage* parse_answer_sdp(const char* text, gsize length, std::string* why) {
  if (length == 0) {
    *why = "the body is empty; it must be the SDP answer";
    return nullptr;
  }
  if (memchr(text, '\0', length) != nullptr || !g_utf8_validate(text, length, nullptr)) {
    *why = "the body is not SDP text";
    return nullptr;
  }
  // The text needs no terminating NUL: the length test comes first so that strncmp stays inside
  // the buffer.
  if (length < 4 || strncmp(text, "v=0", 3) != 0) {
    *why = "malformed SDP: it must begin with \"v=0\"";
    return nullptr;
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text), length, sdp) !=
      GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    *why = "malformed SDP: it does not parse";
    return nullptr;
  }
  // Holds the first problem found, which also ends the loop, so that the single exit below frees
  // the message.
  const char* problem = nullptr;
  if (gst_sdp_message_medias_len(sdp) == 0) {
    problem = "malformed SDP: it has no media section";
  } else {
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp) && problem == nullptr; ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
      const char* kind = gst_sdp_media_get_media(media);
      if (kind == nullptr || strcmp(kind, "video") != 0) {
        problem = "malformed SDP: this stream offers one video section only";
      } else if (!has_attribute(sdp, media, "ice-ufrag") || !has_attribute(sdp, media, "ice-pwd")) {
        problem = "malformed SDP: a media section lacks ice-ufrag or ice-pwd";
      } else if (!has_attribute(sdp, media, "fingerprint")) {
        problem = "malformed SDP: a media section lacks a DTLS fingerprint";
      } else if (!has_attribute(sdp, media, "setup")) {
        problem = "malformed SDP: a media section lacks a=setup";
      }
    }
  }
  if (problem != nullptr) {
    gst_sdp_message_free(sdp);
    *why = problem;
    return nullptr;
  }
  return sdp;
}

void keep_loopback_candidates(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    // Runs from the end, because removing an attribute shifts the later ones down. The counter is
    // the index plus one, so that it can stop at 0 although it is unsigned.
    for (guint a = gst_sdp_media_attributes_len(media); a > 0; --a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a - 1);
      if (g_strcmp0(attribute->key, "candidate") == 0 &&
          !is_loopback(candidate_address(attribute->value ? attribute->value : ""))) {
        gst_sdp_media_remove_attribute(media, a - 1);
      }
    }
  }
}

gchar* offer_text_with_candidates(const GstSDPMessage* local,
                                  const std::vector<GatheredCandidate>& candidates) {
  GstSDPMessage* sdp = nullptr;
  // Edits a copy, which leaves the caller's description as it was.
  gst_sdp_message_copy(local, &sdp);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    for (const GatheredCandidate& candidate : candidates) {
      if (candidate.mline != i) continue;
      const char* value = candidate.text.c_str();
      // The attribute's key already supplies "candidate:". Left in, the prefix would stand twice
      // in the text, and the duplicate check below would miss.
      if (g_str_has_prefix(value, "candidate:")) value += strlen("candidate:");
      bool present = false;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media) && !present; ++a) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
        present = g_strcmp0(attribute->key, "candidate") == 0 &&
                  g_strcmp0(attribute->value, value) == 0;
      }
      if (!present) gst_sdp_media_add_attribute(media, "candidate", value);
    }
    if (gst_sdp_media_get_attribute_val(media, "end-of-candidates") == nullptr) {
      gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
    }
  }
  gchar* text = gst_sdp_message_as_text(sdp);
  gst_sdp_message_free(sdp);
  return text;
}
