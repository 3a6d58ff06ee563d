// The micro figures, timed by Google Benchmark: repeated, the repetitions
// of different benchmarks interleaved at random, with its aggregates. Each
// run returns Google Benchmark's JSON report as it is.
#pragma once

#include <string>

#include "host_harness.h"

// Before any run: the repetitions and the time each one lasts.
void init_micro_benchmarks(bool smoke);

// The host's calls while a capture runs: the ignored rendering event (on
// the host's render thread), SetCaptureTexture and InitCaptureCtx.
std::string run_host_call_benchmarks(HostHarness* host, void* texture);

// push_frame of the reference client taking a new 1280 x 960 frame, one
// call per repetition at the client's frame rate, beside a memcpy of as
// many bytes timed the same way. push is the client's own function.
using PushFn = void (*)(const uint8_t* rgba, int32_t width, int32_t height);
std::string run_push_benchmarks(PushFn push, int repetitions);
