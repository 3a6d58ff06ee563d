#include "stream_report.h"

#include <stdio.h>

#include <vector>

void read_stream_report(const std::string& path, const TimedPushes& pushes, ReferenceFigures* f) {
  FILE* in = fopen(path.c_str(), "r");
  if (in == nullptr) return;
  char line[256];
  std::vector<std::vector<double>> stats, decoded;
  struct Arrival {
    long long counter;
    double display, receive;
  };
  std::vector<Arrival> arrivals;  // in the order the page presented them
  while (fgets(line, sizeof line, in) != nullptr) {
    double a[5] = {0};
    long long counter = 0;
    if (sscanf(line, "arrival %lld %lf %lf %lf", &counter, &a[0], &a[1], &a[2]) == 4) {
      if (counter < 0) {
        ++f->unreadable;
        continue;
      }
      // A number shown twice in a row is one frame shown again: keep the first.
      if (!arrivals.empty() && arrivals.back().counter == counter) continue;
      arrivals.push_back({counter, a[0], a[2]});
    } else if (sscanf(line, "stats %lf %lf %lf %lf %lf", &a[0], &a[1], &a[2], &a[3], &a[4]) == 5) {
      stats.push_back({a[0], a[1], a[2], a[3], a[4]});
    } else if (sscanf(line, "decoded %lf %lf", &a[0], &a[1]) == 2) {
      decoded.push_back({a[0], a[1]});
    } else if (sscanf(line, "clock %lf", &a[0]) == 1) {
      f->clock_offset_ms = a[0];
    }
  }
  fclose(in);
  if (stats.size() == 2) {
    const double s = (stats[1][0] - stats[0][0]) / 1e3;
    f->window_s = s;
    if (s > 0) {
      f->encoded_fps = (stats[1][3] - stats[0][3]) / s;
      f->sent_fps = (stats[1][4] - stats[0][4]) / s;
    }
  }
  if (decoded.size() == 2 && decoded[1][0] > decoded[0][0]) {
    f->decoded_fps = (decoded[1][1] - decoded[0][1]) / ((decoded[1][0] - decoded[0][0]) / 1e3);
  }
  // A frame read back while the host was drawing it can carry a number
  // made of two frames' digits. Only numbers that rise with both
  // neighbours, by a plausible step, are timed.
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const long long v = arrivals[i].counter;
    const long long before = i > 0 ? arrivals[i - 1].counter : v - 1;
    const long long after = i + 1 < arrivals.size() ? arrivals[i + 1].counter : v + 1;
    if (!(before < v && v < after && after - before <= 10)) {
      ++f->inconsistent;
      continue;
    }
    if (v >= static_cast<long long>(kMaxFrameNumber)) continue;
    const int64_t pushed = pushes.first_realtime_ns[static_cast<size_t>(v)];
    if (pushed == 0) continue;
    const double pushed_ms = static_cast<double>(pushed) / 1e6;
    f->glass_ms.push_back(arrivals[i].display - pushed_ms);
    if (arrivals[i].receive > 0) f->receive_ms.push_back(arrivals[i].receive - pushed_ms);
  }
}

