// Order statistics of a set of samples.
#pragma once

#include <stddef.h>

#include <vector>

struct Summary {
  size_t count = 0;
  double min = 0, p25 = 0, median = 0, p75 = 0, p95 = 0, p99 = 0, max = 0, mean = 0;
};

Summary summarize(std::vector<double> samples);
// Twice the standard error of the median, relative to the median, from
// the interquartile range (normal approximation): how far the median of
// another run of as many samples may stray by chance alone.
double median_noise(const Summary& s);
// The q-quantile (0..1) of sorted samples, by nearest rank.
double quantile_sorted(const std::vector<double>& sorted, double q);
