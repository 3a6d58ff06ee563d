// The loss-based half of the congestion estimate: the fraction of packets
// lost moves a rate of its own. Above 10 % the link is clearly too
// narrow and the rate drops by half the loss; below 2 % it grows by 5 %
// a report; in between it holds, so that a little loss that a link shows
// anyway does not make the rate swing.
#pragma once

struct LossBasedControl {
  double rate_bps = 0;
};

// One report: the fraction lost since the last one, and the delay-based
// estimate, above which this rate never goes (loss is a late signal: the
// delay sees a queue before it overflows).
double loss_based_update(LossBasedControl* c, double fraction_lost, double ceiling_bps, double min_bps);
