/*
 * Fills the cores, cpu and date fields of a RunInfo from the affinity mask, /proc/cpuinfo and the
 * clock in UTC, and leaves its other fields alone.
 */
#include "machine_info.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

std::string cpu_model() {
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "unknown CPU";
  char line[512];
  std::string model = "unknown CPU";
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "model name", 10) == 0) {
      const char* colon = strchr(line, ':');
      if (colon != nullptr) {
        model = colon + 2;
        while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
      }
      break;
    }
  }
  fclose(f);
  return model;
}

// Counts the CPUs this process may run on, not those of the machine: pinned to 2 of 8, it gives 2.
// A result of 0 means the mask could not be read.
int online_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 0;
}

std::string utc_now() {
  char buf[32];
  const time_t t = time(nullptr);
  tm parts;
  gmtime_r(&t, &parts);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

}  // namespace

void describe_machine(RunInfo* info) {
  info->cores = online_cores();
  info->cpu = cpu_model();
  info->date = utc_now();
}
