// The benchmark's output: a table on stdout, the same rows as JSON for
// comparing runs, and the per-frame samples the plot is drawn from.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "stats.h"

enum class Better { kHigher, kLower, kNone };
enum class Met { kNotApplicable, kNo, kYes };
// What a comparison of two runs looks at: the ratio to the run's own
// reference (drift cancels), the value itself (absolute: drifts with the
// machine's load), or nothing (informational).
enum class Compare { kAuto, kRatio, kValue, kNone };

struct Row {
  std::string id;      // stable key across runs
  std::string figure;  // what the row measures
  std::string unit;
  double value = 0;
  bool has_spread = false;
  Summary spread;      // min / median / max of the samples behind value
  std::vector<double> values;  // the samples themselves, when there are few (rounds)
  bool has_reference = false;
  double reference = 0;
  std::string reference_label;
  bool has_ratio = false;
  double ratio = 0;
  std::string target;  // empty: informational
  Met met = Met::kNotApplicable;
  Better better = Better::kNone;
  Compare compare = Compare::kAuto;  // auto: the ratio if there is one, else the value
  bool exact = false;  // a count: any change is real, not noise
  double per = 0;      // a count over this many events: runs compare value / per
  double noise = 0;    // relative run-to-run noise seen within this run (0: unknown)
};

struct RunInfo {
  int cores = 0;
  std::string cpu;
  std::string gl_renderer;
  std::string tag;   // free text from the command line (commit, note)
  std::string date;
  bool smoke = false;
};

void print_table(FILE* out, const RunInfo& info, const std::vector<Row>& rows);
bool write_json(const std::string& path, const RunInfo& info, const std::vector<Row>& rows);

// Sorted per-frame times (ms) of named series, as gnuplot data blocks:
// one block per series, "time_ms fraction" lines, blocks two blank lines apart.
bool write_samples(const std::string& path,
                   const std::vector<std::pair<std::string, std::vector<double>>>& series);
