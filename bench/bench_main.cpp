// cvchat_bench: what a capture costs, measured through the real plugin
// against the read-back and memcpy limits in one process run. Prints a
// table, and optionally writes it as JSON and the per-frame samples for
// the plot. It reports figures; it asserts none.
#include <android/log.h>
#include <dlfcn.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_options.h"
#include "capture_figures.h"
#include "cvchat_plugin.h"
#include "interposers.h"
#include "machine_info.h"
#include "plugin_code.h"
#include "reference_figures.h"
#include "report.h"
#include "rows.h"

namespace {

// The plugin logs every SetCaptureTexture and every start and stop. The
// lines are formatted as on a device (debug included) and then dropped,
// so that the figures hold the plugin's cost and not a terminal's.
void drop_line(const struct __android_logger_data*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) return 2;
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

  if (!locate_plugin_code()) {
    fprintf(stderr, "cvchat_bench: libcvchat-lib.so not found among the loaded objects\n");
  }

  RunInfo info;
  describe_machine(&info);
  info.tag = options.tag;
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
