// Order statistics of a set of samples.
#pragma once

#include <stddef.h>

#include <vector>

struct Summary {
  size_t count = 0;
  double min = 0, median = 0, p95 = 0, p99 = 0, max = 0, mean = 0;
};

Summary summarize(std::vector<double> samples);
// The q-quantile (0..1) of sorted samples, by nearest rank.
double quantile_sorted(const std::vector<double>& sorted, double q);
