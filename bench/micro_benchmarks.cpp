/*
 * Times the plugin's host-side calls and a client's push function with Google Benchmark and
 * returns the JSON reports. init_micro_benchmarks has to come first: it initialises the library
 * and registers the "host/" group, while run_push_benchmarks registers the "push/" group itself.
 * The filter on the name prefix keeps the two groups' runs apart. Benchmark functions receive only
 * a State, so their inputs pass through the globals, which are set just before each run.
 */
#include "micro_benchmarks.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <sstream>
#include <vector>

#include "cvchat_plugin.h"
#include "interposers.h"

namespace {

void* g_texture = nullptr;
PushFn g_push = nullptr;

// Both reporter streams go to local buffers, so the report can be returned as a string; the text
// in errors is dropped.
std::string run(const std::string& filter) {
  std::ostringstream json, errors;
  benchmark::JSONReporter reporter;
  reporter.SetOutputStream(&json);
  reporter.SetErrorStream(&errors);
  benchmark::RunSpecifiedBenchmarks(&reporter, filter);
  return json.str();
}

void ignored_event(benchmark::State& state) {
  // Fetched once outside the loop, so that only the event call itself is timed.
  CvchatRenderingEvent handler = InitCaptureCtx();
  for (auto _ : state) handler(0);
}

void set_capture_texture(benchmark::State& state) {
  for (auto _ : state) SetCaptureTexture(g_texture);
}

void init_capture_ctx(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(InitCaptureCtx());
}

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 960;
// 1280 * 960 * 4 = 4915200, the number spelled out in the memcpy benchmark's name; change them
// together. The cast comes first so that the product is computed as size_t.
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Both figures see the same conditions: a frame freshly written (as a
// read-back leaves it), then one timed call a frame period after the last.
struct FramePacing {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameBytes, 0);
  std::vector<uint8_t> copy = std::vector<uint8_t>(kFrameBytes, 0);
  uint8_t picture = 0;
  // Starting at 0 puts the first due time in the past on a machine that has been up for a while,
  // so the first frame does not wait.
  double last_s = 0;
  // The client takes at most 30 frames a second.
  void next_frame() {
    // 33.3 ms plus a 2 ms margin, about 35.3 ms, keeps the pace just below the client's limit.
    const double due = last_s + 1.0 / 30 + 0.002;
    // nanosleep can return early on a signal, hence the loop. The time left stays far below a
    // second, so it fits in the nanoseconds field alone.
    for (double t = now_s(); t < due; t = now_s()) {
      const double left = due - t;
      timespec nap = {0, static_cast<long>(left * 1e9)};
      nanosleep(&nap, nullptr);
    }
    // A new byte value each time makes consecutive frames differ, also when picture wraps from 255
    // to 0.
    memset(frame.data(), ++picture, frame.size());
    last_s = now_s();
  }
};
// Points at a local of run_push_benchmarks, so it is valid only while that function runs.
FramePacing* g_pacing = nullptr;

void push_frame_taken(benchmark::State& state) {
  uint64_t taken = 0;
  for (auto _ : state) {
    g_pacing->next_frame();
    // The counter is read outside the timed span. A push that the client drops leaves taken lower
    // than the number of calls.
    const uint64_t pushes0 = counters::app_src_pushes();
    const double t0 = now_s();
    g_push(g_pacing->frame.data(), kWidth, kHeight);
    state.SetIterationTime(now_s() - t0);
    taken += counters::app_src_pushes() - pushes0;
  }
  state.counters["taken"] = static_cast<double>(taken);
}

void memcpy_frame(benchmark::State& state) {
  for (auto _ : state) {
    g_pacing->next_frame();
    const double t0 = now_s();
    memcpy(g_pacing->copy.data(), g_pacing->frame.data(), kFrameBytes);
    // Makes the compiler treat the copied bytes as used, so the memcpy cannot be removed.
    benchmark::ClobberMemory();
    state.SetIterationTime(now_s() - t0);
  }
}

}  // namespace

void init_micro_benchmarks(bool smoke) {
  // The strings are static so that the pointers handed to the library stay valid after this
  // function returns.
  static std::string repetitions = std::string("--benchmark_repetitions=") + (smoke ? "3" : "10");
  static std::string min_time = std::string("--benchmark_min_time=") + (smoke ? "0.005" : "0.03");
  static char name[] = "cvchat_bench";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  char* argv[] = {name, repetitions.data(), min_time.data(), interleave, nullptr};
  int argc = 4;
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("host/ignored_event", ignored_event);
  benchmark::RegisterBenchmark("host/SetCaptureTexture", set_capture_texture);
  benchmark::RegisterBenchmark("host/InitCaptureCtx", init_capture_ctx);
}

std::string run_host_call_benchmarks(HostHarness* host, void* texture) {
  g_texture = texture;
  std::string json;
  // On the host's render thread, where Unity fires the event.
  host->run([&] { json = run("^host/"); });
  return json;
}

std::string run_push_benchmarks(PushFn push, int repetitions) {
  FramePacing pacing;
  g_pacing = &pacing;
  g_push = push;
  for (auto* b : {benchmark::RegisterBenchmark("push/reference_client_push_frame", push_frame_taken),
                  benchmark::RegisterBenchmark("push/memcpy_4915200_B", memcpy_frame)}) {
    // With manual time only the span given to SetIterationTime counts, not the wait in next_frame.
    // One iteration makes each repetition a single frame.
    b->UseManualTime()->Iterations(1)->Repetitions(repetitions)->Unit(benchmark::kMicrosecond);
  }
  const std::string json = run("^push/");
  g_pacing = nullptr;
  return json;
}
