/*
 * Builds the benchmark's rows from sample vectors and counters. A row usually starts in sample_row
 * or count_row, may get a reference and ratio from set_reference, and then has its target, verdict
 * and comparison rule adjusted. It is copied into the caller's list last, so a change to the local
 * row after the push would be lost. The order of the pushes is the order in which the report
 * prints the rows.
 */
#include "rows.h"

#include <stdio.h>

#include <string>

Row sample_row(const char* id, const char* figure, const char* unit, const std::vector<double>& samples,
               Better better) {
  Row r;
  r.id = id;
  r.figure = figure;
  r.unit = unit;
  r.spread = summarize(samples);
  // Without samples no spread is reported, and the stop rows read this flag so that a target
  // nobody measured does not count as met.
  r.has_spread = !samples.empty();
  r.value = r.spread.median;
  r.better = better;
  // Up to 64 samples travel with the row into the JSON; a longer series keeps only its summary
  // there.
  if (samples.size() <= 64) r.values = samples;
  r.noise = median_noise(r.spread);
  return r;
}

namespace {

// Divides the row's current value by the reference, so value must be set first: 6 against 4 gives
// 1.5. A zero reference is still shown, but has_ratio stays false because there is nothing to
// divide by.
void set_reference(Row* r, double reference, const char* label) {
  r->has_reference = true;
  r->reference = reference;
  r->reference_label = label;
  if (reference != 0) {
    r->has_ratio = true;
    r->ratio = r->value / reference;
  }
}

Row count_row(const char* id, const std::string& figure, uint64_t count) {
  Row r;
  r.id = id;
  r.figure = figure;
  r.unit = "";
  r.value = static_cast<double>(count);
  // The target is zero, so a single event fails the row. Being exact, it is compared between runs
  // by its count even when a caller adds a reference and with it a ratio.
  r.target = "0";
  r.met = count == 0 ? Met::kYes : Met::kNo;
  r.better = Better::kLower;
  r.exact = true;
  return r;
}

}  // namespace

// Pairs by index, so both vectors must list the rounds in the same order; rounds past the shorter
// one, or with a divisor not above zero, are dropped. Rates 95, 48, 80 against 100, 50, 100 give
// 0.95, 0.96 and 0.80, median 0.95, where dividing the medians 80 and 100 would give 0.80.
Summary paired_ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  }
  return summarize(ratios);
}

// Half the relative range of per-round values: how far one round's
// figure strayed from another's in this very run.
double spread_noise(const Summary& s) {
  // A single round shows no scatter and a zero median cannot be a divisor; both return 0, which a
  // row's noise field takes as unknown.
  if (s.count < 2 || s.median == 0) return 0;
  // Min 90, median 100 and max 110 give 20 / 100 / 2 = 0.1.
  return (s.max - s.min) / s.median / 2;
}

// The plugin's rate against the read-back's, round by round. Each
// round's windows ran next to each other: the median of the per-round
// ratios cancels the machine's drift between rounds.
void add_rate_rows(const char* kind, const char* id_suffix, const std::vector<double>& plugin_fps,
                   const std::vector<double>& readback_fps, const std::vector<double>& copy_fps,
                   std::vector<Row>* rows) {
  const std::string label = std::string(" (") + kind + ")";
  Row plugin = sample_row((std::string("capture_fps") + id_suffix).c_str(),
                          ("1 capture rate, plugin" + label).c_str(), "fps", plugin_fps, Better::kHigher);
  Row raw = sample_row((std::string("readback_fps") + id_suffix).c_str(),
                       ("1 raw read-back rate" + label).c_str(), "fps", readback_fps, Better::kHigher);
  Row copy = sample_row((std::string("memcpy_fps") + id_suffix).c_str(),
                        ("1 memcpy 4,915,200 B rate" + label).c_str(), "fps", copy_fps, Better::kHigher);
  // These calls store the reference and a first ratio, that of the medians. The paired medians
  // below then replace it; if no round could be paired, the first ratio stays.
  set_reference(&plugin, raw.value, "fps raw");
  set_reference(&raw, copy.value, "fps memcpy");
  const Summary plugin_per_raw = paired_ratios(plugin_fps, readback_fps);
  const Summary raw_per_copy = paired_ratios(readback_fps, copy_fps);
  if (plugin_per_raw.count > 0) plugin.ratio = plugin_per_raw.median;
  if (raw_per_copy.count > 0) raw.ratio = raw_per_copy.median;
  // Noise has to describe the figure that runs compare. For plugin and raw that is the ratio, so
  // its scatter replaces the one sample_row took from the rates; copy has no ratio and uses its
  // own rates.
  plugin.noise = spread_noise(plugin_per_raw);
  raw.noise = spread_noise(raw_per_copy);
  copy.noise = spread_noise(summarize(copy_fps));
  plugin.target = ">= 0.95 x raw";
  // A missing ratio counts as a missed target, not as not applicable.
  plugin.met = plugin.has_ratio && plugin.ratio >= 0.95 ? Met::kYes : Met::kNo;
  rows->push_back(plugin);
  rows->push_back(raw);
  rows->push_back(copy);
}

void add_throughput_rows(const ThroughputFigures& f, std::vector<Row>* rows) {
  add_rate_rows("frames/time", "", f.plugin.round_fps, f.readback.round_fps, f.copy.round_fps, rows);
  add_rate_rows("at median frame", "_median", f.plugin.round_median_fps, f.readback.round_median_fps,
                f.copy.round_median_fps, rows);
  if (!f.readback_ok) rows->back().figure += " (read-back raised a GL error)";

  Row plugin_ms = sample_row("capture_frame_ms", "1 frame time, plugin", "ms", f.plugin.frame_ms, Better::kLower);
  Row raw_ms = sample_row("readback_frame_ms", "1 frame time, raw read-back", "ms", f.readback.frame_ms,
                          Better::kLower);
  Row copy_ms = sample_row("memcpy_frame_ms", "1 frame time, memcpy", "ms", f.copy.frame_ms, Better::kLower);
  set_reference(&plugin_ms, raw_ms.value, "ms raw");
  set_reference(&raw_ms, copy_ms.value, "ms memcpy");
  rows->push_back(plugin_ms);
  rows->push_back(raw_ms);
  rows->push_back(copy_ms);

  Row overhead;
  overhead.id = "capture_overhead_us";
  overhead.figure = "1 plugin overhead per frame (median - raw)";
  overhead.unit = "us";
  // Converts ms to us: medians of 2.05 and 2.00 ms give 50 us. The result can turn negative when
  // noise puts the raw median on top.
  overhead.value = (plugin_ms.value - raw_ms.value) * 1e3;
  overhead.target = "microseconds";
  overhead.better = Better::kLower;
  overhead.compare = Compare::kNone;  // a difference of two near-equal medians
  rows->push_back(overhead);
  rows->push_back(sample_row("capture_cpu_us", "1 capture thread CPU per frame", "us", f.capture_cpu_us,
                             Better::kLower));

  char label[128];
  const unsigned long long captures = f.steady_captures;
  snprintf(label, sizeof label, "2 heap allocs on capture thread, %llu captures", captures);
  Row all = count_row("capture_allocations", label, f.capture_allocations);
  all.per = static_cast<double>(captures);
  // The same GL calls on the read-back loop's thread, scaled to as many
  // frames: what the GL driver allocates by itself.
  if (f.readback_frames > 0) {
    // The cast comes first so that the scaling runs in double: 30 allocations in 200 frames become
    // 150 for 1,000 captures. The verdict from count_row is not touched and still asks for zero.
    set_reference(&all, static_cast<double>(f.readback_allocations) * captures / f.readback_frames,
                  "raw loop, same frames");
  }
  rows->push_back(all);
  snprintf(label, sizeof label, "2   of those, called from plugin code");
  Row own = count_row("capture_plugin_allocations", label, f.plugin_allocations);
  own.per = static_cast<double>(captures);
  rows->push_back(own);
  snprintf(label, sizeof label, "2 framebuffers generated, %llu captures", captures);
  Row fbos = count_row("framebuffers_generated", label, f.framebuffers_generated);
  fbos.per = static_cast<double>(captures);
  rows->push_back(fbos);
}

void add_stop_rows(const StopFigures& f, std::vector<Row>* rows) {
  const double pass = summarize(f.pass_ms).median;
  const double teardown = summarize(f.teardown_ms).median;
  Row stop = sample_row("stop_ms", "3 stop latency, ExitCapture", "ms", f.stop_ms, Better::kLower);
  // A pass of 4 ms and a teardown of 3 ms make the reference 2 x 4 + 3 = 11 ms. The verdict below
  // does not use the resulting ratio, which mixes medians taken over separate series.
  set_reference(&stop, 2 * pass + teardown, "ms 2 passes+teardown");
  stop.target = "<= 2 passes + teardown";
  // Per stop: within two of its passes plus its own teardown, judged on
  // the median stop; the max shows what the machine's noise adds.
  const Summary exit_passes_summary = summarize(f.loop_exit_passes);
  stop.met = stop.has_spread && exit_passes_summary.median <= 2.0 ? Met::kYes : Met::kNo;
  rows->push_back(stop);

  Row exit_passes = sample_row("stop_loop_exit_passes", "3 stop: call to loop exit", "passes",
                               f.loop_exit_passes, Better::kLower);
  exit_passes.target = "median <= 2 passes";
  exit_passes.met = exit_passes.has_spread && exit_passes.spread.median <= 2.0 ? Met::kYes : Met::kNo;
  rows->push_back(exit_passes);
  Row after = sample_row("stop_frames_after_call", "3 stop: frames pushed after the call", "",
                         f.frames_after_call, Better::kLower);
  after.exact = true;
  rows->push_back(after);
  Row request = sample_row("stop_request_us", "3 stop: call to stop request set", "us", f.request_us,
                           Better::kLower);
  rows->push_back(request);
  Row after_request = sample_row("stop_frames_after_request", "3 stop: frames pushed after the request", "",
                                 f.frames_after_request, Better::kLower);
  after_request.exact = true;
  after_request.target = "<= 2 (every stop)";
  // Judged on the maximum, unlike the medians above: one stop that pushes 3 frames fails the row.
  after_request.met = after_request.has_spread && after_request.spread.max <= 2.0 ? Met::kYes : Met::kNo;
  rows->push_back(after_request);
  Row exit_ms = sample_row("stop_loop_exit_ms", "3 stop: call to loop exit", "ms", f.loop_exit_ms, Better::kLower);
  set_reference(&exit_ms, pass, "ms pass");
  exit_ms.compare = Compare::kValue;  // the row in passes compares the ratio
  rows->push_back(exit_ms);
  Row cycle = sample_row("cycle_plugin_allocations", "3 heap allocs by plugin code, start to stop", "",
                         f.plugin_allocations_per_cycle, Better::kLower);
  cycle.exact = true;
  rows->push_back(cycle);
  rows->push_back(sample_row("stop_teardown_ms", "3 stop: teardown (client destroy to return)", "ms",
                             f.teardown_ms, Better::kLower));
}

void add_host_call_rows(const HostCallFigures& f, const StopFigures& stops, std::vector<Row>* rows) {
  const double timer = summarize(f.timer_us).median;
  // Gives each host call the same clock reference, so the ratio reads as a multiple of the clock's
  // median cost. If that median is 0, the rows carry no ratio.
  auto host_row = [&](const char* id, const char* figure, const std::vector<double>& v) {
    Row r = sample_row(id, figure, "us", v, Better::kLower);
    set_reference(&r, timer, "us clock");
    // The clock's own cost is a few tens of ns, read in 10 ns steps: too
    // coarse a yardstick to compare runs by.
    r.compare = Compare::kValue;
    return r;
  };
  rows->push_back(host_row("event_start_us", "4 rendering event, starting a capture", stops.start_event_us));
  rows->push_back(host_row("event_ignored_us", "4 rendering event, ignored while running", f.ignored_event_us));
  rows->push_back(host_row("set_texture_us", "4 SetCaptureTexture", f.set_texture_us));
  rows->push_back(host_row("init_ctx_us", "4 InitCaptureCtx", f.init_ctx_us));
}

void add_idle_rows(const IdleFigures& f, std::vector<Row>* rows) {
  // With no better direction and no target, the idle rows come out as compare none and met null:
  // they inform, and a change between runs is not judged.
  rows->push_back(sample_row("idle_passes_per_s", "5 idle loop (null texture) passes", "/s", f.passes_per_s,
                             Better::kNone));
  rows->push_back(sample_row("idle_capture_cpu", "5 idle loop CPU, capture thread", "cores",
                             f.capture_cpu_cores, Better::kNone));
  rows->push_back(sample_row("idle_process_cpu", "5 idle loop CPU, whole process", "cores",
                             f.process_cpu_cores, Better::kNone));
}
