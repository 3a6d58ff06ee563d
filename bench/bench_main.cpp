// cvchat_bench: measures what a capture costs, through the real plugin,
// against the read-back and memcpy limits in one process run, and the
// reference client streaming to a browser. It writes raw samples, counts
// and machine facts as JSON; bench/bench_report.py makes the table,
// judges the targets and compares runs.
#include <android/log.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "capture_runs.h"
#include "cvchat_plugin.h"
#include "frame_log.h"
#include "interposers.h"
#include "json_out.h"
#include "machine.h"
#include "micro_benchmarks.h"
#include "stream_run.h"

namespace {

const char kUsage[] =
    "usage: cvchat_bench --json PATH [options]\n"
    "  --smoke                 short windows: keeps the benchmark running in CI\n"
    "  --rounds N              interleaved plugin / read-back / memcpy rounds (default 80)\n"
    "  --seconds S             length of each of their windows (default 0.05)\n"
    "  --capture-cpu N         run them on CPU N (default: the idlest of the run's CPUs)\n"
    "  --tag TEXT              free text stored in the results (e.g. the commit)\n"
    "  --slowdown SPEC         slow the capture thread down on purpose: wait-<N>us or second-read\n"
    "                          (also CVCHAT_BENCH_SLOWDOWN); shows that a comparison catches it\n"
    "  --reference-client DIR  also stream through the reference client library in DIR\n"
    "  --browser-driver PATH   node script that watches the stream in Chromium\n"
    "  --stream-seconds S      the stream's measured window (default 6)\n"
    "  --demo-host PATH        cvchat-demo: time cold joins, the first viewer of a fresh demo host\n"
    "  --cold-starts N         fresh demo hosts for the cold joins (default 5)\n";

// The plugin logs every SetCaptureTexture and every start and stop. The
// lines are formatted as on a device (debug included) and then dropped,
// so that the figures hold the plugin's cost and not a terminal's.
void drop_line(const struct __android_logger_data*, const char*) {}

// The defaults come from CaptureLength and StreamOptions. The slowdown starts from the
// environment, so --slowdown overrides the variable; it stays null when neither is given, and the
// pointer is borrowed from the environment or argv.
struct Options {
  CaptureLength length;
  StreamOptions stream;
  std::string json_path, tag;
  const char* slowdown = getenv("CVCHAT_BENCH_SLOWDOWN");
  bool smoke = false;
};

// Walks argv from left to right, each option writing straight into o, so the last one given wins.
// Returns false after a message on stderr.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--smoke") {
      o->smoke = true;
      // This replaces the whole CaptureLength, and members not listed go back to their defaults.
      // Options that adjust the length therefore belong after --smoke: "--smoke --rounds 8" runs 8
      // rounds, while "--rounds 8 --smoke" runs the preset's number.
      o->length = {0.05, 100, 2, 5, 0.1};
      o->stream.seconds = 3;
      o->stream.push_repetitions = 10;
      o->stream.viewers = {1, 3, 2};
      o->stream.cold_starts = 3;
      // Takes no value, so it must skip the ++i at the end of the loop. It is also tested ahead of
      // the null check, which lets --smoke stand last on the line.
      continue;
    } else if (v == nullptr) {
      fprintf(stderr, "cvchat_bench: %s needs a value\n%s", a.c_str(), kUsage);
      return false;
    } else if (a == "--rounds") {
      o->length.rounds = atoi(v);
    } else if (a == "--capture-cpu") {
      o->length.cpu = atoi(v);
    } else if (a == "--seconds") {
      o->length.seconds = atof(v);
    } else if (a == "--json") {
      o->json_path = v;
    } else if (a == "--tag") {
      o->tag = v;
    } else if (a == "--slowdown") {
      o->slowdown = v;
    } else if (a == "--reference-client") {
      o->stream.client_dir = v;
    } else if (a == "--browser-driver") {
      o->stream.driver = v;
    } else if (a == "--stream-seconds") {
      o->stream.seconds = atof(v);
    } else if (a == "--demo-host") {
      o->stream.demo_host = v;
    } else if (a == "--cold-starts") {
      o->stream.cold_starts = atoi(v);
    } else {
      fprintf(stderr, "cvchat_bench: unknown option '%s'\n%s", a.c_str(), kUsage);
      return false;
    }
    // Steps over the value that the option has just used.
    ++i;
  }
  // atoi and atof turn text without a number into 0, so "--rounds abc" is refused here as well.
  if (o->json_path.empty() || o->length.rounds < 1 || o->length.seconds <= 0 || o->stream.seconds <= 0 ||
      o->stream.cold_starts < 1) {
    fprintf(stderr, "cvchat_bench: --json is needed and lengths must be positive\n%s", kUsage);
    return false;
  }
  // Applied after the loop, when the flag has had its chance to replace the environment's value.
  if (!counters::set_slowdown(o->slowdown)) {
    fprintf(stderr, "cvchat_bench: unknown slowdown '%s' (wait-<N>us, second-read)\n", o->slowdown);
    return false;
  }
  return true;
}

}  // namespace

// Exits with 2 on a bad command line, with 1 when the results cannot be written or the counting
// client cannot be loaded, and with 0 otherwise.
int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;
  // A write to a pipe whose reader has gone must return an error instead of ending the process;
  // BrowserDriver::send counts on that.
  signal(SIGPIPE, SIG_IGN);
  // Opened before anything is measured, so that a bad path fails at once and not after a long run.
  FILE* json_file = fopen(options.json_path.c_str(), "w");
  if (json_file == nullptr) {
    fprintf(stderr, "cvchat_bench: cannot write %s\n", options.json_path.c_str());
    return 1;
  }
  // Taken before the benchmark makes load of its own; write_load gets it at the end together with
  // a second sample.
  const LoadSample load_start = sample_load();
  __android_log_set_logger(drop_line);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  // The idle figures count passes by the locks of this mutex, and the stop figures take the moment
  // of the stop request from them, so it has to be watched before the first capture.
  counters::watch_mutex(&plugin.mutex);
  plugin_frames();  // allocate the frame log before any capture
  init_micro_benchmarks(options.smoke);

  // The plugin opens its client by bare name; the loader matches that name
  // against the soname of the counting client loaded here first.
  void* client = dlopen(BENCH_COUNTING_CLIENT, RTLD_NOW | RTLD_LOCAL);
  if (client == nullptr) {
    fprintf(stderr, "cvchat_bench: cannot load the counting client: %s\n", dlerror());
    return 1;
  }
  // Not fatal, unlike a missing counting client: the message is printed and the run goes on.
  if (!counters::locate_plugin_code()) {
    fprintf(stderr, "cvchat_bench: libcvchat-lib.so not found among the loaded objects\n");
  }

  JsonOut out(json_file);
  out.open_object();
  out.field("format", 2);
  // An unset and an empty slowdown are both stored as "none".
  out.field("slowdown",
            std::string(options.slowdown != nullptr && *options.slowdown ? options.slowdown : "none"));
  // Declared outside the block because write_machine needs it after the host is gone.
  std::string renderer = "unknown";
  {
    // The block ends the host's life before the client is closed and the stream starts.
    HostHarness host;
    // glGetString needs a current context, so it runs on the host's thread; without one it returns
    // null and "unknown" stays.
    host.run([&] {
      const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
      if (r != nullptr) renderer = r;
    });
    // The size must match kWidth and kHeight in capture_runs.cpp, which the read-back and memcpy
    // windows use.
    const GLuint texture = host.make_pattern_texture(1280, 960, 0x5C);
    const CaptureLength& len = options.length;
    say("capture: %d rounds of plugin, raw read-back and memcpy, %.2f s each", len.rounds, len.seconds);
    run_capture_rounds(&host, texture, len, &out);
    say("stop: %d start/stop cycles", len.stop_cycles);
    run_stop_cycles(&host, texture, len, &out);
    say("host calls (Google Benchmark)");
    // The function runs only if the capture delivers its warm-up frames; otherwise the results
    // have no "host_calls" key.
    with_capture_running(&host, texture, [&] {
      out.key("host_calls")
          .raw(run_host_call_benchmarks(&host, reinterpret_cast<void*>(static_cast<uintptr_t>(texture))));
    });
    say("idle loop with a null texture");
    run_idle_loop(&host, texture, len, &out);
    // Takes the texture away from the plugin before its name is deleted.
    SetCaptureTexture(nullptr);
    host.delete_texture(texture);
  }
  // Kept open until the last capture through it has ended, and released before the stream, which
  // gets its client from a directory of its own.
  dlclose(client);

  if (!options.stream.client_dir.empty()) {
    say("stream: the reference client to headless Chromium");
    run_stream(options.stream, &out);
  }
  write_machine(&out, renderer, options.tag, options.smoke);
  write_load(&out, load_start, sample_load());
  out.close_object();
  fputc('\n', json_file);
  // Buffered output may reach the disk only here, so a full disk can first show as a failed
  // fclose.
  if (fclose(json_file) != 0) {
    fprintf(stderr, "cvchat_bench: cannot write %s\n", options.json_path.c_str());
    return 1;
  }
  return 0;
}
