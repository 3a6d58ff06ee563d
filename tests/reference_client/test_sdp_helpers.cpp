// The reference client's SDP helpers, as pure functions: how a viewer's
// offer is judged, which candidates are kept, and what the answer sent
// back gains (candidates, their end, the sender's ssrc).
#include <gtest/gtest.h>

#include <string>

#include "viewer_offers.h"
#include "viewers/session_description.h"

namespace {

// Changes only the first match, on a copy, so the caller's text stays intact. When `from` is
// absent the text comes back unaltered: a table entry whose pattern no longer matches the
// generated offer would then be judged as the plain good offer.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case is judged on its own offer. A usable one must yield status 0, a parsed message, the
// VP8 payload type and the mid; a refused one must yield its status, no message and a one-line
// reason. In this table 406 goes to offers lacking VP8 at 90000, and 400 to the other refusals.
TEST(ViewerOffer, EachOfferGetsItsVerdict) {
  const std::string good = viewer_offer();
  const struct {
    const char* what;
    // A std::string rather than a C string, because the binary case carries NUL bytes: five
    // characters of "v=0" and its line end plus two NULs make the length of 7 given there.
    std::string text;
    guint status;        // 0: usable
    int vp8_payload;     // when usable
    // Matched as a substring, and only for refused offers; usable ones leave it empty.
    const char* reason;  // part of the refusal's reason
  } cases[] = {
      {"Chromium's shape", good, 0, 96, ""},
      {"VP8 under another payload type", viewer_offer(OfferShape{.vp8_payload = 120}), 0, 120, ""},
      {"video and audio", viewer_offer(OfferShape{.audio_too = true}), 0, 96, ""},
      {"sendrecv video", viewer_offer(OfferShape{.direction = "sendrecv"}), 0, 96, ""},
      {"lower-case codec name", replace(good, "VP8/90000", "vp8/90000"), 0, 96, ""},
      {"empty", "", 400, -1, "empty"},
      {"binary", std::string("v=0\r\n\0\0", 7), 400, -1, "not SDP"},
      {"plain text", "hello", 400, -1, "v=0"},
      {"audio only", viewer_offer(OfferShape{.video = false}), 400, -1, "no video m-line"},
      {"video rejected (port 0)", replace(good, "m=video 9", "m=video 0"), 400, -1, "no video m-line"},
      {"no ICE password", replace(good, "a=ice-pwd:c8IUQidY3WJsmw5nFjZkc90j\r\n", ""), 400, -1, "ice-pwd"},
      {"no fingerprint", good.substr(0, good.find("a=fingerprint")) + good.substr(good.find("a=setup")), 400,
       -1, "fingerprint"},
      {"no a=setup", replace(good, "a=setup:actpass\r\n", ""), 400, -1, "a=setup"},
      {"video it would send", viewer_offer(OfferShape{.direction = "sendonly"}), 400, -1, "recvonly"},
      {"video inactive", viewer_offer(OfferShape{.direction = "inactive"}), 400, -1, "recvonly"},
      {"H264 only", viewer_offer(OfferShape{.vp8 = false}), 406, -1, "VP8"},
      {"nine media sections",
       [&] {
         std::string text = good;
         // Runs from the video m-line to the end of the offer, so with video as the only section
         // there, eight more copies give 1 + 8 = 9.
         const std::string section = good.substr(good.find("m=video"));
         for (int i = 0; i < 8; ++i) text += section;
         return text;
       }(),
       400, -1, "media sections"},
      {"VP8 at another clock rate", replace(good, "VP8/90000", "VP8/48000"), 406, -1, "VP8"},
      // Payload types: the dynamic range, the range below it that RFC 5761
      // allows, the static and the RTCP-colliding ones refused.
      {"VP8 as 127", viewer_offer(OfferShape{.vp8_payload = 127}), 0, 127, ""},
      {"VP8 as 35", viewer_offer(OfferShape{.vp8_payload = 35}), 0, 35, ""},
      {"VP8 as 63", viewer_offer(OfferShape{.vp8_payload = 63}), 0, 63, ""},
      {"VP8 as 0", viewer_offer(OfferShape{.vp8_payload = 0}), 400, -1, "payload type 0"},
      {"VP8 as 34", viewer_offer(OfferShape{.vp8_payload = 34}), 400, -1, "static"},
      {"VP8 as 64", viewer_offer(OfferShape{.vp8_payload = 64}), 400, -1, "RTCP"},
      {"VP8 as 95", viewer_offer(OfferShape{.vp8_payload = 95}), 400, -1, "RTCP"},
      {"VP8 as 0 and as 97",
       replace(viewer_offer(OfferShape{.vp8_payload = 0}), "a=rtpmap:102 H264/90000",
               "a=rtpmap:97 VP8/90000\r\na=rtpmap:102 H264/90000"),
       0, 97, ""},
  };
  for (const auto& c : cases) {
    // The length goes along with the pointer, so the check sees bytes after a NUL too.
    ViewerOffer offer = check_viewer_offer(c.text.data(), c.text.size());
    EXPECT_EQ(offer.status, c.status) << c.what << ": " << offer.reason;
    if (c.status == 0) {
      EXPECT_NE(offer.sdp, nullptr) << c.what;
      // In the case that names VP8 under both 0 and 97 this must be 97: an unusable payload type
      // is passed over when a usable one follows, and refuses the offer only when it is the sole
      // VP8.
      EXPECT_EQ(offer.vp8_payload, c.vp8_payload) << c.what;
      EXPECT_EQ(offer.mid, "0") << c.what;
    } else {
      EXPECT_EQ(offer.sdp, nullptr) << c.what;
      EXPECT_NE(offer.reason.find(c.reason), std::string::npos) << c.what << ": " << offer.reason;
      EXPECT_EQ(offer.reason.find('\n'), std::string::npos) << c.what;
    }
    // Runs for refused offers as well, so clearing has to cope with a null message.
    viewer_offer_clear(&offer);
  }
}

// The caller owns the message and frees it with gst_sdp_message_free. The parse result is not
// looked at, so text that fails to parse shows up only through the later checks on the output.
GstSDPMessage* parse(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), text.size(), sdp);
  return sdp;
}

// The ID a viewer gives the transport-wide extension is the one its
// packets must carry; IDs above the one-byte form, and look-alike URIs,
// count as no extension.
TEST(ViewerOffer, TransportWideExtensionIdIsTheViewers) {
  // With ID 0 the offer names no transport-wide extension of its own, so the lines a case adds are
  // the only ones that can be found.
  const std::string good = viewer_offer(OfferShape{.twcc_id = 0});
  // The anchor after which the extmap lines go in. It must match the generated offer exactly, or
  // nothing is inserted and the cases that expect 0 pass without testing anything.
  const std::string mid = "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
  const std::string uri = kTwccExtensionUri;
  const struct {
    const char* what;
    std::string extmaps;
    int id;
  } cases[] = {
      {"none", "", 0},
      {"Chromium's 3", "a=extmap:3 " + uri + "\r\n", 3},
      {"after others", "a=extmap:1 urn:x\r\na=extmap:2 urn:y\r\na=extmap:7 " + uri + "\r\n", 7},
      {"with a direction", "a=extmap:5/sendrecv " + uri + "\r\n", 5},
      {"14, the last one-byte ID", "a=extmap:14 " + uri + "\r\n", 14},
      {"15 and up need two bytes", "a=extmap:15 " + uri + "\r\n", 0},
      {"the other transport-wide draft",
       "a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/transport-wide-cc-02\r\n", 0},
      {"the URI with more after it", "a=extmap:4 " + uri + "-x\r\n", 0},
  };
  for (const auto& c : cases) {
    const std::string text = replace(good, mid, mid + c.extmaps);
    ViewerOffer offer = check_viewer_offer(text.data(), text.size());
    // An extension that does not count still leaves the offer usable; only the reported ID becomes
    // 0.
    EXPECT_EQ(offer.status, 0u) << c.what << ": " << offer.reason;
    EXPECT_EQ(offer.twcc_extension_id, c.id) << c.what;
    viewer_offer_clear(&offer);
  }
}

TEST(ViewerOffer, OnlyLoopbackCandidatesAreKept) {
  const struct {
    const char* line;
    bool kept;
  } cases[] = {
      {"a=candidate:1 1 udp 2113937151 127.0.0.1 5000 typ host", true},
      {"a=candidate:2 1 udp 2113937151 127.8.9.1 5000 typ host", true},
      {"a=candidate:3 1 udp 2113937151 ::1 5000 typ host", true},
      {"a=candidate:4 1 udp 2113937151 192.0.2.7 5000 typ host", false},
      {"a=candidate:5 1 udp 2113937151 abcdef.local 5000 typ host", false},
      {"a=candidate:6 1 udp 2113937151 fd00::2 5000 typ host", false},
      {"a=candidate:7 1 udp 2113937151 10.127.0.1 5000 typ host", false},
      {"a=candidate:8 1 udp 2113937151 192.168.127.1 5000 typ host", false},
      {"a=candidate:garbage", false},
  };
  std::string text = viewer_offer();
  // Appended at the end, so the lines belong to the offer's last media section.
  for (const auto& c : cases) text += std::string(c.line) + "\r\n";
  GstSDPMessage* sdp = parse(text);
  keep_loopback_candidates(sdp);
  gchar* kept = gst_sdp_message_as_text(sdp);
  // Copied at once, since the serialized text is a separate allocation that has to be released
  // with g_free.
  const std::string result = kept;
  g_free(kept);
  gst_sdp_message_free(sdp);
  for (const auto& c : cases) {
    EXPECT_EQ(result.find(c.line) != std::string::npos, c.kept) << c.line;
  }
  EXPECT_EQ(result.find("192.0.2.2"), std::string::npos) << "the offer's own host candidate goes too";
}

// An active video section and an audio one rejected with port 0. "a=sendonly" occurs once, in the
// video section, which makes it the anchor where the cases insert their lines.
const char kAnswer[] =
    "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\na=sendonly\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=inactive\r\n";

// Counts matches at every start position, overlapping ones included. An empty `what` would match
// everywhere, so callers must not pass one.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AnswerText, GainsItsCandidatesTheirEndAndTheSendersSsrc) {
  const SsrcAnnouncement ssrc{1234, "cvchat", "stream", "video"};
  const struct {
    const char* what;
    std::string answer;
    // The candidate text comes without the "a=" prefix that the finished answer has, so spotting
    // one already present means comparing across that difference.
    std::vector<GatheredCandidate> candidates;
    int candidate_lines;
    // Two when the sender's own cname and msid lines are added, one when the answer already names
    // an ssrc: that line stays and no others join it.
    int ssrc_lines;
  } cases[] = {
      {"one candidate", kAnswer, {{0, "candidate:1 1 UDP 2015 127.0.0.1 4000 typ host"}}, 1, 2},
      {"a candidate already in it",
       std::string(kAnswer).insert(std::string(kAnswer).find("a=sendonly"),
                                   "a=candidate:1 1 UDP 2015 127.0.0.1 4000 typ host\r\n"),
       {{0, "candidate:1 1 UDP 2015 127.0.0.1 4000 typ host"}},
       1,
       2},
      {"none gathered", kAnswer, {}, 0, 2},
      {"ssrc named already", replace(kAnswer, "a=sendonly", "a=ssrc:99 cname:x\r\na=sendonly"), {}, 0, 1},
  };
  for (const auto& c : cases) {
    GstSDPMessage* sdp = parse(c.answer);
    // The returned text belongs to the caller. The viewer's extension ID is left to its default
    // here; the next test passes it.
    gchar* text = complete_description_text(sdp, c.candidates, ssrc);
    const std::string result = text;
    g_free(text);
    gst_sdp_message_free(sdp);
    EXPECT_EQ(count(result, "a=candidate:"), c.candidate_lines) << c.what << "\n" << result;
    EXPECT_EQ(count(result, "a=ssrc:"), c.ssrc_lines) << c.what << "\n" << result;
    // The rejected audio section gets nothing; the video one its end mark.
    EXPECT_EQ(count(result, "a=end-of-candidates"), 1) << c.what;
    if (c.ssrc_lines == 2) {
      EXPECT_NE(result.find("a=ssrc:1234 cname:cvchat\r\n"), std::string::npos) << c.what;
      EXPECT_NE(result.find("a=ssrc:1234 msid:stream video\r\n"), std::string::npos) << c.what;
    }
    // Expected even where the ssrc lines were not added. The "a=" directly before "msid" keeps the
    // "a=ssrc:1234 msid:" line from being counted here.
    EXPECT_EQ(count(result, "a=msid:stream video\r\n"), 1) << c.what << "\n" << result;
  }
}

// The answer announces only what this sender does: the feedback it acts
// on, transport-wide feedback only with its header extension (under the
// viewer's ID, whatever webrtcbin wrote), and one name for its track.
TEST(AnswerText, AnnouncesOnlyWhatTheSenderDoes) {
  const SsrcAnnouncement ssrc{1234, "cvchat", "stream", "video"};
  // Takes the place of "a=sendonly" in the answer and therefore ends with that line again. Its
  // ssrc lines carry the sender's own number but another track name and cname, unlike the foreign
  // ssrc 99 above, so the msid has to be rewritten rather than left alone.
  const std::string feedback =
      "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n"
      "a=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 goog-remb\r\n"
      "a=ssrc:1234 msid:user1@host webrtctransceiver0\r\na=ssrc:1234 cname:x\r\na=sendonly";
  const std::string uri = kTwccExtensionUri;
  const struct {
    const char* what;
    std::string extra;
    // 0 leaves the answer's own extmap as it is, so 3 stays 3. Any other value wins: 7 is added
    // where there was none, and 12 replaces 3.
    int twcc_id;  // the viewer's, given to the answer
    bool transport_cc;
    std::string extmap;  // the extension the answer must name, once
  } cases[] = {
      {"no header extension", "", 0, false, ""},
      {"the transport-wide extension", "a=extmap:3 " + uri + "\r\n", 0, true, "a=extmap:3 " + uri + "\r\n"},
      {"the viewer's ID, webrtcbin's answer naming none", "", 7, true, "a=extmap:7 " + uri + "\r\n"},
      {"the viewer's ID over webrtcbin's", "a=extmap:3 " + uri + "\r\n", 12, true,
       "a=extmap:12 " + uri + "\r\n"},
  };
  for (const auto& c : cases) {
    GstSDPMessage* sdp = parse(replace(kAnswer, "a=sendonly", c.extra + feedback));
    gchar* text = complete_description_text(sdp, {}, ssrc, c.twcc_id);
    const std::string result = text;
    g_free(text);
    gst_sdp_message_free(sdp);
    // Counts extmap lines with any ID, so an old 3 left beside the new 12 would give 2 and fail.
    EXPECT_EQ(count(result, "a=extmap:"), c.extmap.empty() ? 0 : 1) << c.what << "\n" << result;
    if (!c.extmap.empty()) {
      EXPECT_EQ(count(result, c.extmap), 1) << c.what << "\n" << result;
    }
    // The line ends are part of the patterns: without them "nack" would match the "nack pli" line
    // too and be counted twice.
    for (const char* kept : {"a=rtcp-fb:96 nack\r\n", "a=rtcp-fb:96 nack pli\r\n", "a=rtcp-fb:96 ccm fir\r\n",
                             "a=msid:stream video\r\n", "a=ssrc:1234 msid:stream video\r\n"}) {
      EXPECT_EQ(count(result, kept), 1) << c.what << ": " << kept << "\n" << result;
    }
    // The feedback line must go when no extension is named, even though the input always contains
    // it.
    EXPECT_EQ(count(result, "transport-cc"), c.transport_cc ? 1 : 0) << c.what << "\n" << result;
    EXPECT_EQ(count(result, "goog-remb"), 0) << c.what;
    EXPECT_EQ(count(result, "webrtctransceiver0"), 0) << c.what;
  }
}

}  // namespace
