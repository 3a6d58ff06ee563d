// What an encoder may aim at for a viewer: the viewer's estimate counts
// everything that reaches it, but an encoder's target is its own output
// alone. So resends (up to a quarter of the estimate) and the packets' headers
// come off first; otherwise a link that is just full stays full. The
// floor is the lowest estimate less its headers: CORVANE_MIN_BITRATE_KBPS
// is the least a stream takes as RTP. An estimate at the maximum gives the
// maximum: an unconstrained stream is encoded as it always was.
#pragma once

double media_target_bps(double estimate_bps, double resent_bps, double min_bps, double max_bps);
