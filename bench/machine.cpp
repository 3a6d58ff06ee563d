/*
 * Reads the machine's state from /proc, the scheduler, getrusage and the clocks and writes it as
 * JSON. sample_load takes one snapshot of counters that mostly grow without end, so the load of a
 * run is the difference between two samples, one from each end. write_load puts both under "load"
 * and leaves the subtraction to the reader, while write_machine puts the description of the
 * machine under "machine". Both writers begin with a key, so the caller must have a JSON object
 * open.
 */
#include "machine.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

// Takes the first "model name" line, since the file repeats it for each CPU. The fallback text
// stays when the file cannot be opened or has no such line.
std::string cpu_model() {
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "unknown CPU";
  char line[512];
  std::string model = "unknown CPU";
  while (fgets(line, sizeof line, f) != nullptr) {
    const char* colon = strchr(line, ':');
    if (strncmp(line, "model name", 10) == 0 && colon != nullptr) {
      // Skips the colon and the space after it: "model name : X1" becomes "X1" once the newline is
      // trimmed.
      model = colon + 2;
      while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
      break;
    }
  }
  fclose(f);
  return model;
}

// User plus system time. Seconds and microseconds are added apart and need no carry: 1 s 700000 us
// and 2 s 600000 us give 3 + 1.3 = 4.3.
double rusage_s(int who) {
  rusage ru;
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPUs of this process's affinity set, in ascending order.
std::vector<int> pinned_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  // On failure the list is empty, which write_machine then reports as 0 cores.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Opens an unnamed object, so the caller writes the key first, as write_load does.
void write_sample(JsonOut* out, const LoadSample& s) {
  out->open_object();
  out->key("proc_stat_cpu_s").nums(s.cpu_s);
  out->key("cpus").nums(s.cpus);
  out->key("proc_stat_per_cpu_s").open_array();
  // One inner array per entry of cpus, in the same order; it is empty for a CPU that had no line
  // in /proc/stat.
  for (const std::vector<double>& v : s.per_cpu_s) out->nums(v);
  out->close_array();
  out->field("own_cpu_s", s.own_cpu_s).field("wall_s", s.wall_s).field("loadavg_1min", s.loadavg_1min);
  out->close_object();
}

}  // namespace

LoadSample sample_load() {
  LoadSample s;
  // /proc/stat counts in clock ticks: at 100 ticks a second, 250 ticks become 2.5 s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.cpus = pinned_cpus();
  // Sized before parsing because into points at its elements; resizing it later would leave that
  // pointer dangling.
  s.per_cpu_s.resize(s.cpus.size());
  if (FILE* f = fopen("/proc/stat", "r")) {
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
      unsigned long long v[8] = {0};
      int cpu = -1;
      std::vector<double>* into = nullptr;
      // "cpu  ..." is the whole machine, "cpuN ..." one CPU.
      if (strncmp(line, "cpu ", 4) == 0 && sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
                                                  &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
        into = &s.cpu_s;
      } else if (strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9' &&
                 sscanf(line + 3, "%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7]) == 9) {
        // A CPU outside the affinity set matches nothing, so into stays null and the line is
        // skipped.
        for (size_t i = 0; i < s.cpus.size(); ++i) {
          if (s.cpus[i] == cpu) into = &s.per_cpu_s[i];
        }
      }
      if (into == nullptr) continue;
      into->clear();
      for (unsigned long long x : v) into->push_back(static_cast<double>(x) / tick);
    }
    fclose(f);
  }
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &s.loadavg_1min) != 1) s.loadavg_1min = 0;
    fclose(f);
  }
  s.own_cpu_s = rusage_s(RUSAGE_SELF) + rusage_s(RUSAGE_CHILDREN);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  s.wall_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return s;
}

void write_machine(JsonOut* out, const std::string& gl_renderer, const std::string& tag, bool smoke) {
  const std::vector<int> cpus = pinned_cpus();
  const int cores = static_cast<int>(cpus.size());
  char date[32];
  const time_t t = time(nullptr);
  tm parts;
  gmtime_r(&t, &parts);
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &parts);
  out->key("machine").open_object();
  // cores counts the affinity set, cores_online the whole machine: a run pinned to 2 CPUs of 8
  // gives 2 and 8.
  out->field("cores", cores).field("cores_online", static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
  out->key("cpus").nums(cpus);
  out->field("cpu", cpu_model()).field("gl_renderer", gl_renderer).field("date", std::string(date));
  out->field("tag", tag).field("smoke", smoke);
  out->close_object();
}

void write_load(JsonOut* out, const LoadSample& start, const LoadSample& end) {
  out->key("load").open_object();
  out->key("start");
  write_sample(out, start);
  out->key("end");
  write_sample(out, end);
  out->close_object();
}
