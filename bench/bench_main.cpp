// cvchat_bench: what a capture costs, measured through the real plugin
// against the read-back and memcpy limits in one process run. Prints a
// table, and optionally writes it as JSON and the per-frame samples for
// the plot. It reports figures; it asserts none.
#include <android/log.h>
#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "capture_figures.h"
#include "cvchat_plugin.h"
#include "interposers.h"
#include "reference_figures.h"
#include "report.h"
#include "rows.h"

namespace {

struct Options {
  BenchLength length;
  bool smoke = false;
  bool reference_only = false;
  std::string json_path;
  std::string samples_path;
  std::string tag;
  ReferenceOptions reference;
};

void usage(FILE* out) {
  fprintf(out,
          "usage: cvchat_bench [options]\n"
          "  --smoke            short windows (a few hundred frames): keeps the benchmark running in CI\n"
          "  --seconds S        length of every timed window (default 1)\n"
          "  --frames N         frames every timed window holds at least (default 200)\n"
          "  --rounds N         interleaved plugin / read-back / memcpy rounds (default 7)\n"
          "  --stops N          start/stop cycles (default 100)\n"
          "  --calls N          calls of each host entry point (default 10000)\n"
          "  --json PATH        write the table as JSON\n"
          "  --samples PATH     write per-frame times for the plot (gnuplot data)\n"
          "  --tag TEXT         free text stored in the JSON (e.g. the commit)\n"
          "  --reference-client DIR   also measure the reference client library in DIR\n"
          "  --browser-driver PATH    node script that watches the stream in Chromium\n"
          "  --reference-seconds S    length of the reference client run (default 10)\n"
          "  --reference-only         figure 6 alone\n");
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&]() {
      if (v == nullptr) {
        fprintf(stderr, "cvchat_bench: %s needs a value\n", a.c_str());
        return false;
      }
      ++i;
      return true;
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      exit(0);
    } else if (a == "--smoke") {
      o->smoke = true;
      o->length.seconds = 0.1;
      o->length.min_frames = 100;
      o->length.alloc_captures = 300;
      o->length.rounds = 1;
      o->length.stop_cycles = 5;
      o->length.host_calls = 1000;
      o->reference.seconds = 3;
    } else if (a == "--reference-only") {
      o->reference_only = true;
    } else if (a == "--seconds") {
      if (!need()) return false;
      o->length.seconds = atof(v);
    } else if (a == "--frames") {
      if (!need()) return false;
      o->length.min_frames = strtoull(v, nullptr, 10);
    } else if (a == "--rounds") {
      if (!need()) return false;
      o->length.rounds = atoi(v);
    } else if (a == "--stops") {
      if (!need()) return false;
      o->length.stop_cycles = atoi(v);
    } else if (a == "--calls") {
      if (!need()) return false;
      o->length.host_calls = atoi(v);
    } else if (a == "--json") {
      if (!need()) return false;
      o->json_path = v;
    } else if (a == "--samples") {
      if (!need()) return false;
      o->samples_path = v;
    } else if (a == "--tag") {
      if (!need()) return false;
      o->tag = v;
    } else if (a == "--reference-client") {
      if (!need()) return false;
      o->reference.library_dir = v;
    } else if (a == "--browser-driver") {
      if (!need()) return false;
      o->reference.browser_driver = v;
    } else if (a == "--reference-seconds") {
      if (!need()) return false;
      o->reference.seconds = atof(v);
    } else {
      fprintf(stderr, "cvchat_bench: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return false;
    }
  }
  if (o->length.seconds <= 0 || o->length.rounds < 1 || o->length.stop_cycles < 1 ||
      o->length.host_calls < 1) {
    fprintf(stderr, "cvchat_bench: lengths must be positive\n");
    return false;
  }
  return true;
}

// The plugin logs every SetCaptureTexture and every start and stop. The
// lines are formatted as on a device (debug included) and then dropped,
// so that the figures hold the plugin's cost and not a terminal's.
uint64_t g_log_lines = 0;
void drop_line(const struct __android_logger_data*, const char*) {
  __atomic_fetch_add(&g_log_lines, 1, __ATOMIC_RELAXED);
}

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

int find_plugin_code(struct dl_phdr_info* object, size_t, void*) {
  const char* name = object->dlpi_name;
  const size_t len = name != nullptr ? strlen(name) : 0;
  static const char kPlugin[] = "libcvchat-lib.so";
  if (len < sizeof kPlugin - 1 || strcmp(name + len - (sizeof kPlugin - 1), kPlugin) != 0) return 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = object->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      const uintptr_t begin = object->dlpi_addr + ph.p_vaddr;
      counters::set_plugin_code_range(begin, begin + ph.p_memsz);
      return 1;
    }
  }
  return 0;
}

void set_plugin_range() {
  if (dl_iterate_phdr(find_plugin_code, nullptr) == 0) {
    fprintf(stderr, "cvchat_bench: libcvchat-lib.so not found among the loaded objects\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  __android_log_set_logger(drop_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  counters::watch_mutex(&plugin.mutex);
  plugin_frames();  // allocate the frame log before any capture

  // The plugin opens its client by bare name; the loader matches that name
  // against the soname of the counting client loaded here first.
  void* client = dlopen(BENCH_COUNTING_CLIENT, RTLD_NOW | RTLD_LOCAL);
  if (client == nullptr) {
    fprintf(stderr, "cvchat_bench: cannot load the counting client: %s\n", dlerror());
    return 1;
  }

  set_plugin_range();

  RunInfo info;
  info.cores = online_cores();
  info.cpu = cpu_model();
  info.tag = options.tag;
  info.date = utc_now();
  info.smoke = options.smoke;
  info.gl_renderer = "not queried";

  std::vector<Row> rows;
  std::vector<std::pair<std::string, std::vector<double>>> samples;
  if (!options.reference_only) {
    HostHarness host;
    host.run([&] {
      const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      info.gl_renderer = renderer != nullptr ? renderer : "unknown";
    });
    const GLuint texture = host.make_pattern_texture(1280, 960, 0x5C);
    PluginSession session(&host, texture);

    fprintf(stderr, "bench: 1-2 capture throughput, allocations and framebuffers\n");
    const ThroughputFigures throughput = measure_throughput(&session, texture, options.length);
    fprintf(stderr, "bench: 3 stop latency and starting events\n");
    const StopFigures stops = measure_stops(&session, options.length);
    fprintf(stderr, "bench: 4 host-thread calls\n");
    const HostCallFigures calls = measure_host_calls(&session, options.length);
    fprintf(stderr, "bench: 5 idle loop\n");
    const IdleFigures idle = measure_idle(&session, options.length);

    add_throughput_rows(throughput, &rows);
    add_stop_rows(stops, &rows);
    add_host_call_rows(calls, stops, &rows);
    add_idle_rows(idle, &rows);
    samples.push_back({"plugin capture", throughput.plugin.frame_ms});
    samples.push_back({"raw read-back", throughput.readback.frame_ms});
    samples.push_back({"memcpy 4,915,200 B", throughput.copy.frame_ms});

    SetCaptureTexture(nullptr);
    host.delete_texture(texture);
  }
  dlclose(client);

  if (!options.reference.library_dir.empty()) {
    fprintf(stderr, "bench: 6 reference client\n");
    add_reference_rows(measure_reference_client(options.reference), &rows);
  }

  print_table(stdout, info, rows);
  int rc = 0;
  if (!options.json_path.empty() && !write_json(options.json_path, info, rows)) {
    fprintf(stderr, "cvchat_bench: cannot write %s\n", options.json_path.c_str());
    rc = 1;
  }
  if (!options.samples_path.empty() && !write_samples(options.samples_path, samples)) {
    fprintf(stderr, "cvchat_bench: cannot write %s\n", options.samples_path.c_str());
    rc = 1;
  }
  return rc;
}
