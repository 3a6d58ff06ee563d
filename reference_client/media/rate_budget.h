// The frame-rate limit of the intake, as a token bucket: credit refills at
// max_fps and a frame spends one. The bucket holds a little more than one
// frame, so that a picture arriving late does not make the next one, on
// time, wait: the long-run rate stays max_fps.
#pragma once

#include <stdint.h>

struct RateBudget {
  double credit = 0;
  int64_t refilled_at_us = 0;
};

constexpr double kRateBudgetMax = 1.5;

// Whether a frame may be taken at now_us (a monotonic time); spends its
// credit when it may.
bool rate_budget_take(RateBudget* budget, int max_fps, int64_t now_us);
