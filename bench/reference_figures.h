// Figure 6: the reference client library streaming to a browser on this
// machine: push_frame cost, sustained rate, glass-to-glass latency.
#pragma once

#include <string>
#include <vector>

#include "report.h"

struct ReferenceOptions {
  std::string library_dir;     // where the reference libcorvanewebrtc.so is
  std::string browser_driver;  // node script that watches the stream
  double seconds = 10;
};

struct ReferenceFigures {
  bool ran = false;
  std::string note;  // why it did not run, or what limited it
  std::vector<double> push_us;
};

ReferenceFigures measure_reference_client(const ReferenceOptions& options);
void add_reference_rows(const ReferenceFigures& f, std::vector<Row>* rows);
