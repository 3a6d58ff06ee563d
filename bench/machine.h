// What the results say about the machine: its cores and CPU, and how busy
// it was over the run (from /proc/stat, so that a comparison can refuse a
// verdict on a run that other work or a hypervisor disturbed).
#pragma once

#include <string>
#include <vector>

#include "json_out.h"

struct LoadSample {
  std::vector<double>
      cpu_s;  // /proc/stat "cpu" line in seconds: user nice system idle iowait irq softirq steal
  // The same eight columns for each CPU this process may run on, in the
  // order of cpus.
  std::vector<int> cpus;
  std::vector<std::vector<double>> per_cpu_s;
  double own_cpu_s = 0;  // this process and its reaped children (getrusage)
  double wall_s = 0;     // CLOCK_MONOTONIC
  double loadavg_1min = 0;
};

LoadSample sample_load();

// "machine": cores, the CPUs the run is pinned to, CPU model, GL renderer, date, tag.
void write_machine(JsonOut* out, const std::string& gl_renderer, const std::string& tag, bool smoke);
// "load": both samples as they are.
void write_load(JsonOut* out, const LoadSample& start, const LoadSample& end);
