// What one peer's session tells of its stream: the figures its receiver
// reports give (round trip, loss), the repairs it asked for and got. Read
// from the peer's webrtcbin on the control thread, for /stats.
#pragma once

#include <gst/gst.h>
#include <stdint.h>

struct PeerStats {
  double rtt_ms = 0;        // from the last receiver report (0 before one)
  double loss_pct = 0;      // the share lost in that report's interval
  guint nacks = 0;          // NACK messages received
  guint plis = 0;           // picture loss indications and full intra requests received
  guint retransmitted = 0;  // packets sent again from the history
};

// rtpbin: webrtcbin's; ssrc: the stream's (the one the peer reports on).
PeerStats peer_stats(GstElement* webrtc, GstElement* rtpbin, uint32_t ssrc);
