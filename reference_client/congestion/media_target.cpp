#include "congestion/media_target.h"

#include <math.h>

namespace {

// A packet's own bytes beyond the encoder's output, as the estimate counts
// them (what the viewer's transport-wide feedback reports: the RTP packet,
// not the UDP, IP and SRTP around it): RTP 12, the transport-wide sequence
// number's extension 8, VP8's payload descriptor 4; packets of at most
// 1200 payload bytes, 30 frames a second, each its own packets.
constexpr double kHeaderBits = (12 + 8 + 4) * 8;
constexpr double kPayloadBits = 1200 * 8;
constexpr double kFps = 30;
constexpr double kMostResentShare = 0.25;

double header_bps(double bps) { return kFps * ceil(bps / kFps / kPayloadBits) * kHeaderBits; }

double without_headers(double bps) {
  // Headers on top of the media: solve media + headers(media) = bps from
  // an estimate made on bps itself, close enough at these sizes.
  return fmax(bps - header_bps(bps), bps / 2);
}

}  // namespace

double media_target_bps(double estimate_bps, double resent_bps, double min_bps, double max_bps) {
  if (estimate_bps >= max_bps) return max_bps;
  const double estimate = fmax(estimate_bps, min_bps);
  const double media = without_headers(estimate - fmin(resent_bps, kMostResentShare * estimate));
  return fmin(fmax(media, without_headers(min_bps)), max_bps);
}
