/*
 * Refills by the time since the last call, refused or not, then tries to spend.
 */
#include "media/rate_budget.h"

bool rate_budget_take(RateBudget* budget, int max_fps, int64_t now_us) {
  // At 30 fps, 20 ms add 0.6.
  budget->credit += static_cast<double>(now_us - budget->refilled_at_us) * max_fps / 1e6;
  if (budget->credit > kRateBudgetMax) budget->credit = kRateBudgetMax;
  budget->refilled_at_us = now_us;
  if (budget->credit < 1.0) return false;
  budget->credit -= 1.0;
  return true;
}
