#include "congestion/loss_based_control.h"

#include <math.h>

double loss_based_update(LossBasedControl* c, double fraction_lost, double ceiling_bps, double min_bps) {
  if (fraction_lost > 0.10) {
    c->rate_bps *= 1.0 - 0.5 * fraction_lost;
  } else if (fraction_lost < 0.02) {
    c->rate_bps *= 1.05;
  }
  c->rate_bps = fmax(fmin(c->rate_bps, ceiling_bps), min_bps);
  return c->rate_bps;
}
