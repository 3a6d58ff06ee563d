/*
 * Sorts its own copy of the samples once and picks nearest ranks from it; the noise estimate then
 * needs only the resulting summary.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

double quantile_sorted(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Ranks count from 1: for 10 samples, q = 0.25 gives ceil(2.5) = 3, so sorted[2]; q = 0 gives
  // rank 0, held at the first sample.
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  if (i >= sorted.size()) i = sorted.size() - 1;
  return sorted[i];
}

Summary summarize(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.min = samples.front();
  s.max = samples.back();
  s.p25 = quantile_sorted(samples, 0.25);
  s.median = quantile_sorted(samples, 0.5);
  s.p75 = quantile_sorted(samples, 0.75);
  s.p95 = quantile_sorted(samples, 0.95);
  s.p99 = quantile_sorted(samples, 0.99);
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  return s;
}

double median_noise(const Summary& s) {
  if (s.count < 2 || s.median == 0) return 0;
  // For normal samples the interquartile range is about 1.349 sigma, and the median's standard
  // error 1.2533 sigma / sqrt(n).
  const double sigma = (s.p75 - s.p25) / 1.349;
  return 2 * 1.2533 * sigma / std::sqrt(static_cast<double>(s.count)) / std::fabs(s.median);
}
