/*
 * Turns the command line into an Options struct whose members already hold the defaults.
 * parse_options goes through argv once, from left to right, and writes each value as it meets it,
 * so later arguments override earlier ones. The ranges are checked after the loop, on the final
 * values. Number parsing does not report bad text: it yields 0, which the last check refuses for
 * the lengths it covers.
 */
#include "bench_options.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// The stream is a parameter because --help prints to stdout and an unknown option to stderr. The
// defaults quoted here repeat the initializers in the structs and have to be changed together with
// them.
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

}  // namespace

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Holds i by reference, so its ++i makes the loop skip the value. v was fetched earlier and
    // stays right: for "--rounds 3" at i = 1, v is argv[2], need() sets i to 2 and the loop goes
    // on at 3.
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
      // A preset made of plain writes, so its place matters: "--smoke --rounds 3" gives 3 rounds,
      // "--rounds 3 --smoke" gives 1.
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
      // 0 passes the final check; a plugin throughput window then still holds alloc_captures
      // frames.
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

