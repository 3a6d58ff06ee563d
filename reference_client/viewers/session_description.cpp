#include "viewers/session_description.h"

#include <string.h>

namespace {

// A viewer receives one video stream; an offer may bring audio or data
// sections besides (they are declined), but not hundreds: webrtcbin would
// make a transceiver for each.
constexpr guint kMostMediaSections = 8;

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

bool is_loopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// The payload type that an rtpmap value ("96 VP8/90000") gives VP8, or -1.
int vp8_payload_of(const char* rtpmap) {
  if (rtpmap == nullptr) return -1;
  char* end = nullptr;
  const long pt = strtol(rtpmap, &end, 10);
  if (end == rtpmap || pt < 0 || pt > 127) return -1;
  while (*end == ' ') ++end;
  return g_ascii_strncasecmp(end, "VP8/90000", 9) == 0 ? static_cast<int>(pt) : -1;
}

// Payload types a codec may be mapped to with rtpmap when RTP and RTCP
// share the port (as in WebRTC, always): 96-127 is RTP's dynamic range
// (RFC 3551); 35-63 may be used once that runs out (RFC 5761 section 4;
// Chromium does). 0-34 carry static assignments (PCMU is 0), and 64-95
// read as RTCP packet types 192-223 once the marker bit is set, so a
// muxed port must not use them (RFC 5761 section 4).
bool payload_type_is_dynamic(int pt) { return (pt >= 96 && pt <= 127) || (pt >= 35 && pt <= 63); }

// The direction a media section states (sendrecv when none is given).
const char* direction_of(const GstSDPMessage* sdp, const GstSDPMedia* media) {
  for (const char* d : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
    if (gst_sdp_media_get_attribute_val(media, d) != nullptr) return d;
  }
  for (const char* d : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
    if (gst_sdp_message_get_attribute_val(sdp, d) != nullptr) return d;
  }
  return "sendrecv";
}

// The ID of an a=extmap value ("3 URI" or "3/recvonly URI") if it names
// uri, else 0.
int extension_id_for(const char* extmap, const char* uri) {
  if (extmap == nullptr) return 0;
  char* end = nullptr;
  const long id = strtol(extmap, &end, 10);
  if (end == extmap || id <= 0 || id > 255) return 0;
  while (*end != '\0' && *end != ' ') ++end;
  while (*end == ' ') ++end;
  const size_t length = strlen(uri);
  return strncmp(end, uri, length) == 0 && (end[length] == '\0' || end[length] == ' ') ? static_cast<int>(id)
                                                                                       : 0;
}

// The ID a media section gives the extension uri, or 0.
int media_extension_id(const GstSDPMedia* media, const char* uri) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
    if (g_strcmp0(attribute->key, "extmap") != 0) continue;
    if (const int id = extension_id_for(attribute->value, uri)) return id;
  }
  return 0;
}

// The transport-wide extension in the answer under the viewer's ID (the
// answer must keep the offer's number), whatever webrtcbin wrote of it.
void announce_twcc_extension(GstSDPMedia* media, int id) {
  for (guint a = gst_sdp_media_attributes_len(media); a > 0; --a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a - 1);
    if (g_strcmp0(attribute->key, "extmap") == 0 &&
        extension_id_for(attribute->value, kTwccExtensionUri) != 0) {
      gst_sdp_media_remove_attribute(media, a - 1);
    }
  }
  g_autofree gchar* value = g_strdup_printf("%d %s", id, kTwccExtensionUri);
  gst_sdp_media_add_attribute(media, "extmap", value);
}

// Feedback that webrtcbin's answer takes over from the offer but that this
// sender does not act on: transport-wide congestion feedback can only flow
// with its header extension announced (a=extmap) and stamped on every
// packet, and REMB is a bitrate this sender does not follow. NACK, PLI and
// FIR stay: they are answered (retransmission, a keyframe).
void drop_undone_feedback(GstSDPMedia* media) {
  const bool twcc_extension = media_extension_id(media, kTwccExtensionUri) != 0;
  for (guint a = gst_sdp_media_attributes_len(media); a > 0; --a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a - 1);
    if (g_strcmp0(attribute->key, "rtcp-fb") != 0 || attribute->value == nullptr) continue;
    const char* type = strchr(attribute->value, ' ');
    if (type == nullptr) continue;
    ++type;
    if ((strcmp(type, "transport-cc") == 0 && !twcc_extension) || strcmp(type, "goog-remb") == 0) {
      gst_sdp_media_remove_attribute(media, a - 1);
    }
  }
}

// The track's identity, the same in a=msid (how Unified Plan stacks find
// the stream and track) and in the a=ssrc msid lines webrtcbin writes with
// names of its own.
void name_the_track(GstSDPMedia* media, const SsrcAnnouncement& ssrc) {
  if (ssrc.stream.empty()) return;
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
    const char* msid = attribute->value != nullptr ? strstr(attribute->value, " msid:") : nullptr;
    if (g_strcmp0(attribute->key, "ssrc") != 0 || msid == nullptr) continue;
    g_autofree gchar* value = g_strdup_printf("%.*s msid:%s %s", static_cast<int>(msid - attribute->value),
                                              attribute->value, ssrc.stream.c_str(), ssrc.track.c_str());
    GstSDPAttribute replacement;
    gst_sdp_attribute_set(&replacement, "ssrc", value);
    gst_sdp_media_replace_attribute(media, a, &replacement);
  }
  if (gst_sdp_media_get_attribute_val(media, "msid") == nullptr) {
    g_autofree gchar* value = g_strdup_printf("%s %s", ssrc.stream.c_str(), ssrc.track.c_str());
    gst_sdp_media_add_attribute(media, "msid", value);
  }
}

ViewerOffer refusal(guint status, const char* reason, GstSDPMessage* sdp) {
  if (sdp != nullptr) gst_sdp_message_free(sdp);
  ViewerOffer offer;
  offer.status = status;
  offer.reason = reason;
  return offer;
}

}  // namespace

ViewerOffer check_viewer_offer(const char* text, gsize length) {
  if (length == 0) return refusal(400, "the body is empty; it must be the viewer's SDP offer", nullptr);
  if (memchr(text, '\0', length) != nullptr || !g_utf8_validate(text, length, nullptr)) {
    return refusal(400, "the body is not SDP text", nullptr);
  }
  if (length < 4 || strncmp(text, "v=0", 3) != 0) {
    return refusal(400, "malformed SDP: it must begin with \"v=0\"", nullptr);
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text), length, sdp) != GST_SDP_OK) {
    return refusal(400, "malformed SDP: it does not parse", sdp);
  }
  if (gst_sdp_message_medias_len(sdp) > kMostMediaSections) {
    return refusal(400, "the offer has more media sections than a viewer needs", sdp);
  }
  const GstSDPMedia* video = nullptr;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp) && video == nullptr; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") == 0 && gst_sdp_media_get_port(media) != 0) {
      video = media;
    }
  }
  if (video == nullptr) return refusal(400, "the offer has no video m-line", sdp);
  if (!has_attribute(sdp, video, "ice-ufrag") || !has_attribute(sdp, video, "ice-pwd")) {
    return refusal(400, "malformed SDP: the video section lacks ice-ufrag or ice-pwd", sdp);
  }
  if (!has_attribute(sdp, video, "fingerprint")) {
    return refusal(400, "malformed SDP: the video section lacks a DTLS fingerprint", sdp);
  }
  if (!has_attribute(sdp, video, "setup")) {
    return refusal(400, "malformed SDP: the video section lacks a=setup", sdp);
  }
  const char* direction = direction_of(sdp, video);
  if (strcmp(direction, "sendonly") == 0 || strcmp(direction, "inactive") == 0) {
    return refusal(400, "the offer's video section does not receive (it must be recvonly)", sdp);
  }
  int vp8 = -1;
  int unusable = -1;  // a VP8 mapping under a number RTP forbids
  for (guint a = 0; a < gst_sdp_media_attributes_len(video) && vp8 < 0; ++a) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(video, a);
    if (g_strcmp0(attribute->key, "rtpmap") != 0) continue;
    const int pt = vp8_payload_of(attribute->value);
    if (pt >= 0 && payload_type_is_dynamic(pt)) {
      vp8 = pt;
    } else if (pt >= 0 && unusable < 0) {
      unusable = pt;
    }
  }
  if (vp8 < 0 && unusable >= 0) {
    g_autofree gchar* why = g_strdup_printf(
        "the offer maps VP8 to payload type %d, which RTP does not allow for it (%s); a dynamic type"
        " (96-127, or 35-63) is needed",
        unusable, unusable < 35 ? "0-34 are static assignments" : "64-95 collide with RTCP on a muxed port");
    return refusal(400, why, sdp);
  }
  if (vp8 < 0) return refusal(406, "the offer has no VP8; this stream is VP8 only", sdp);

  ViewerOffer offer;
  offer.sdp = sdp;
  offer.vp8_payload = vp8;
  const char* mid = gst_sdp_media_get_attribute_val(video, "mid");
  offer.mid = mid != nullptr ? mid : "";
  // Above 14 the extension needs the two-byte header form, which the
  // session's sequence numbering does not write.
  const int twcc = media_extension_id(video, kTwccExtensionUri);
  offer.twcc_extension_id = twcc <= 14 ? twcc : 0;
  return offer;
}

void viewer_offer_clear(ViewerOffer* offer) {
  if (offer->sdp != nullptr) gst_sdp_message_free(offer->sdp);
  offer->sdp = nullptr;
}

void keep_loopback_candidates(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    for (guint a = gst_sdp_media_attributes_len(media); a > 0; --a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a - 1);
      if (g_strcmp0(attribute->key, "candidate") == 0 &&
          !is_loopback(candidate_address(attribute->value ? attribute->value : ""))) {
        gst_sdp_media_remove_attribute(media, a - 1);
      }
    }
  }
}

gchar* complete_description_text(const GstSDPMessage* local, const std::vector<GatheredCandidate>& candidates,
                                 const SsrcAnnouncement& ssrc, int twcc_extension_id) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_copy(local, &sdp);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (gst_sdp_media_get_port(media) == 0) continue;  // rejected: nothing to add
    for (const GatheredCandidate& candidate : candidates) {
      if (candidate.mline != i) continue;
      const char* value = candidate.text.c_str();
      if (g_str_has_prefix(value, "candidate:")) value += strlen("candidate:");
      bool present = false;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media) && !present; ++a) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
        present = g_strcmp0(attribute->key, "candidate") == 0 && g_strcmp0(attribute->value, value) == 0;
      }
      if (!present) gst_sdp_media_add_attribute(media, "candidate", value);
    }
    if (gst_sdp_media_get_attribute_val(media, "end-of-candidates") == nullptr) {
      gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
    }
    if (twcc_extension_id != 0 && g_strcmp0(gst_sdp_media_get_media(media), "video") == 0) {
      announce_twcc_extension(media, twcc_extension_id);
    }
    drop_undone_feedback(media);
    const char* direction = direction_of(sdp, media);
    const bool sends = strcmp(direction, "sendonly") == 0 || strcmp(direction, "sendrecv") == 0;
    if (sends) name_the_track(media, ssrc);
    if (ssrc.ssrc != 0 && sends && gst_sdp_media_get_attribute_val(media, "ssrc") == nullptr) {
      g_autofree gchar* cname = g_strdup_printf("%u cname:%s", ssrc.ssrc, ssrc.cname.c_str());
      g_autofree gchar* msid =
          g_strdup_printf("%u msid:%s %s", ssrc.ssrc, ssrc.stream.c_str(), ssrc.track.c_str());
      gst_sdp_media_add_attribute(media, "ssrc", cname);
      gst_sdp_media_add_attribute(media, "ssrc", msid);
    }
  }
  gchar* text = gst_sdp_message_as_text(sdp);
  gst_sdp_message_free(sdp);
  return text;
}
