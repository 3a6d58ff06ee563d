// The loss-based half of the congestion estimate: the fraction of packets
// lost moves a rate of its own. Above 10 % the link is clearly too narrow
// and the rate drops by half the loss; below 2 % it grows, by time; in
// between it holds, so that a little loss that a link shows anyway does
// not make the rate swing.
//
// A link that drops what exceeds its rate (a policer, a full queue) shows
// it only by loss, so this rate is what finds such a link's rate:
// - A drop never goes below 0.85 of what did arrive: a link that carries
//   that much can take it again. It matters when the sender is slow to
//   follow (an encoder takes a moment to come down to a new target): the
//   link goes on losing meanwhile, and the losses of that one excess
//   would otherwise cut the rate again and again, far below the link's.
//   Over a fifth lost (flooded, not merely lossy) it drops straight to
//   0.85 of what arrived, rather than by steps while every frame breaks:
//   of the median over the flood's last reports, as one short report
//   reads the link a fifth high or low (and the first, the arrivals from
//   before the flood too). The flood goes on while over a tenth is lost.
// - What arrived at the last drop is where the link was full.
//   For 8 s after a drop for heavy loss the rate stays under 0.9 of it:
//   every step over that line costs a viewer frames (a policer's loss
//   comes all at once and breaks every frame until a keyframe), so it is
//   tried again only now and then, and slowly, by 2 % each half second.
//   Back at that line and losing there, even a little, it goes straight
//   back under it and holds again: the line holds, and staying over it
//   loses a little in every report.
//   A sender that can probe (congestion/probe_sender.h) keeps the media
//   at 0.85 of that line instead, and after each hold tests the line with
//   probes alone, media and probes together at twice the line: probes
//   that lose packets, or a queue that they build, find the line still
//   there and start the hold again;
//   a tenth more arriving for 5 s in a row without loss is the link
//   widened, as below. A policer drops the probes behind each frame, not
//   the frame, so the test costs the viewer no picture.
//   Far below it the rate grows by 5 %, and once the link has widened (a
//   tenth more has arrived for 5 s in a row without loss) by a quarter
//   each half second,
//   so that a viewer gets its picture back within seconds rather than a
//   minute. Not sooner on a burst: a policer lets one through after a
//   quiet moment (32 kB is a second of a 300 kbit/s cap).
// - It never grows past half as much again as what arrives: a sender that
//   does not use its rate (an encoder that needs less) tells nothing
//   about the link, and a rate grown on nothing floods the link at once
//   when the sender takes it.
#pragma once

// More than this fraction lost in one report: the link is flooded, not
// merely lossy.
constexpr double kFloodedLoss = 0.2;
constexpr int kFloodReadings = 5;

struct LossBasedControl {
  double rate_bps = 0;
  // What arrived when loss last brought the rate down (bit/s), -1 when it
  // has not or the link has widened well past it since.
  double full_at_bps = -1;
  // Whether a flood found that line (a little loss at it then means the
  // line, not a lossy link).
  bool line_from_flood = false;
  // Whether the sender can probe the link with packets of no worth to the
  // viewer (resends of what it has). Then a line that a flood found is
  // tested by probes alone, the media kept under it.
  bool can_probe = false;
  // How long as much has arrived without loss, and since the last drop
  // for heavy loss.
  double clear_seconds = 0;
  double since_heavy_drop_seconds = 1e9;
  // The flood under way: how many reports it has had (in a row, the
  // first over kFloodedLoss, the rest over a tenth), what arrived in its
  // last ones and the rate when it began.
  int flood_reports = 0;
  double flood_acked_bps[kFloodReadings] = {};
  int flood_readings = 0;
  double before_flood_bps = 0;
};

// One report: the fraction lost since the last one, the delay-based
// estimate, above which this rate never goes (loss is a late signal: the
// delay sees a queue before it overflows), what arrived meanwhile (bit/s;
// 0 when not known) and how long the report took (seconds: a slow stream
// needs longer for enough packets to tell).
// What media and probes together are to come to while the line is
// tested (bit/s; 0: no probe now), and the verdict that the probes lost
// packets: the line holds, and is tested again after the hold.
double loss_based_probe_bps(const LossBasedControl* c);
void loss_based_probe_failed(LossBasedControl* c);
double loss_based_update(LossBasedControl* c, double fraction_lost, double ceiling_bps, double min_bps,
                         double acked_bps, double seconds);
