// SDP offers as WHEP viewers send them (the shape of Chromium's, cut to
// one video section), and variants of them, for the tests without a browser.
#pragma once

#include <string>
#include <vector>

struct OfferShape {
  bool video = true;  // a video m-line (else audio only)
  bool vp8 = true;    // VP8 among the video codecs (else H264 only)
  int vp8_payload = 96;
  const char* direction = "recvonly";
  bool audio_too = false;   // an audio section after the video one
  bool credentials = true;  // ice-ufrag and ice-pwd
  int twcc_id = 3;          // the transport-wide extension's ID (0: none)
};

inline std::string viewer_offer(const OfferShape& shape = OfferShape()) {
  const std::string pt = std::to_string(shape.vp8_payload);
  std::vector<std::string> lines = {"v=0",
                                    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
                                    "s=-",
                                    "t=0 0",
                                    shape.audio_too ? "a=group:BUNDLE 0 1" : "a=group:BUNDLE 0",
                                    "a=msid-semantic: WMS"};
  auto section = [&](bool video, const char* mid) {
    const std::string kind = video ? "video" : "audio";
    const std::string payloads = !video ? "111" : shape.vp8 ? pt + " 102" : "102";
    lines.push_back("m=" + kind + " 9 UDP/TLS/RTP/SAVPF " + payloads);
    lines.push_back("c=IN IP4 0.0.0.0");
    lines.push_back("a=rtcp:9 IN IP4 0.0.0.0");
    lines.push_back("a=candidate:3005268290 1 udp 2113937151 192.0.2.2 48260 typ host generation 0");
    if (shape.credentials) {
      lines.push_back("a=ice-ufrag:wDRK");
      lines.push_back("a=ice-pwd:c8IUQidY3WJsmw5nFjZkc90j");
    }
    lines.push_back(
        "a=fingerprint:sha-256 6B:81:59:E9:63:EF:47:9C:0A:76:85:9E:3C:84:97:91:86:96:7E:F1:8D:A5:7F:43:41:"
        "E1:7D:D4:B9:2A:70:84");
    lines.push_back("a=setup:actpass");
    lines.push_back(std::string("a=mid:") + mid);
    lines.push_back("a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid");
    if (shape.twcc_id != 0) {
      lines.push_back("a=extmap:" + std::to_string(shape.twcc_id) +
                      " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
    }
    lines.push_back(std::string("a=") + shape.direction);
    lines.push_back("a=rtcp-mux");
    lines.push_back("a=rtcp-rsize");
    if (!video) {
      lines.push_back("a=rtpmap:111 opus/48000/2");
      return;
    }
    if (shape.vp8) {
      lines.push_back("a=rtpmap:" + pt + " VP8/90000");
      lines.push_back("a=rtcp-fb:" + pt + " nack pli");
      lines.push_back("a=rtcp-fb:" + pt + " ccm fir");
      if (shape.twcc_id != 0) lines.push_back("a=rtcp-fb:" + pt + " transport-cc");
    }
    lines.push_back("a=rtpmap:102 H264/90000");
    lines.push_back("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  };
  section(shape.video, "0");
  if (shape.audio_too) section(false, "1");
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}
