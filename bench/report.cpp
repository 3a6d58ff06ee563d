/*
 * Formats finished rows for people and for later runs, and dumps raw samples for a plot. The table
 * rounds values to a readable width, while the JSON keeps six significant digits and adds what a
 * comparison of two runs needs. Rows are only read here: values, ratios and verdicts must be
 * settled before the call. The three writers share no state and can run in any order.
 */
#include "report.h"

#include <algorithm>
#include <cmath>

namespace {

// Picks the format by magnitude, so a negative value gets as many decimals as a positive one:
// 4915.2 prints as 4915, 12.34 as 12.3 and 0.95 as 0.950. A nonzero value under 0.00005 still
// shows as 0.0000, whereas a true zero is a bare 0.
std::string number(double v) {
  char buf[64];
  const double a = std::fabs(v);
  if (v == 0) return "0";
  if (a >= 1e6) snprintf(buf, sizeof buf, "%.3g", v);
  else if (a >= 100) snprintf(buf, sizeof buf, "%.0f", v);
  else if (a >= 10) snprintf(buf, sizeof buf, "%.1f", v);
  else if (a >= 0.1) snprintf(buf, sizeof buf, "%.3f", v);
  else snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

const char* met_text(Met m) {
  switch (m) {
    case Met::kYes: return "yes";
    case Met::kNo: return "NO";
    default: return "-";
  }
}

// An explicit choice on the row wins. Under kAuto the order of the last tests matters: a row with
// no better direction is not compared, and an exact count goes by value even if it also has a
// ratio.
const char* compare_text(const Row& r) {
  switch (r.compare) {
    case Compare::kRatio: return "ratio";
    case Compare::kValue: return "value";
    case Compare::kNone: return "none";
    default: break;
  }
  if (r.better == Better::kNone) return "none";
  if (r.exact) return "value";
  return r.has_ratio ? "ratio" : "value";
}

const char* better_text(Better b) {
  switch (b) {
    case Better::kHigher: return "higher";
    case Better::kLower: return "lower";
    default: return "none";
  }
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Bytes from 0x80 up are negative where char is signed; without the cast in the test they
      // would land here and break UTF-8 text. The escape is six characters plus the terminator, so
      // it fits.
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_number(double v) {
  // JSON has no spelling for NaN or infinity; printing them would make the whole file unparsable.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

void print_table(FILE* out, const RunInfo& info, const std::vector<Row>& rows) {
  fprintf(out, "\ncvchat capture benchmark%s: %d cores (nproc), %s, GL: %s\n",
          info.smoke ? " (smoke run: short windows, figures indicative only)" : "", info.cores,
          info.cpu.c_str(), info.gl_renderer.c_str());
  struct Cells {
    std::string figure, value, spread, reference, ratio, target, met;
  };
  std::vector<Cells> cells;
  cells.push_back({"figure", "value", "min / median / max", "reference", "ratio", "target", "met"});
  for (const Row& r : rows) {
    Cells c;
    c.figure = r.figure;
    c.value = number(r.value) + " " + r.unit;
    if (r.has_spread) {
      c.spread = number(r.spread.min) + " / " + number(r.spread.median) + " / " + number(r.spread.max);
    }
    if (r.has_reference) c.reference = number(r.reference) + " " + r.reference_label;
    if (r.has_ratio) c.ratio = number(r.ratio);
    c.target = r.target;
    c.met = met_text(r.met);
    cells.push_back(c);
  }
  size_t w[7] = {0};
  for (const Cells& c : cells) {
    const std::string* f[7] = {&c.figure, &c.value, &c.spread, &c.reference, &c.ratio, &c.target, &c.met};
    for (int i = 0; i < 7; ++i) w[i] = std::max(w[i], f[i]->size());
  }
  for (size_t k = 0; k < cells.size(); ++k) {
    const Cells& c = cells[k];
    fprintf(out, "%-*s | %-*s | %-*s | %-*s | %-*s | %-*s | %s\n", static_cast<int>(w[0]), c.figure.c_str(),
            static_cast<int>(w[1]), c.value.c_str(), static_cast<int>(w[2]), c.spread.c_str(),
            static_cast<int>(w[3]), c.reference.c_str(), static_cast<int>(w[4]), c.ratio.c_str(),
            static_cast<int>(w[5]), c.target.c_str(), c.met.c_str());
    if (k == 0) {
      // Each column counts its width plus three for the separator, and the last has none: seven
      // columns of width 5 give 7 x 8 - 3 = 53 dashes.
      size_t total = 0;
      for (size_t x : w) total += x + 3;
      fprintf(out, "%s\n", std::string(total - 3, '-').c_str());
    }
  }
}

bool write_json(const std::string& path, const RunInfo& info, const std::vector<Row>& rows) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f, "{\n  \"format\": 1,\n  \"machine\": {\"cores\": %d, \"cpu\": %s, \"gl_renderer\": %s},\n",
          info.cores, json_string(info.cpu).c_str(), json_string(info.gl_renderer).c_str());
  fprintf(f, "  \"tag\": %s,\n  \"date\": %s,\n  \"smoke\": %s,\n  \"figures\": [\n",
          json_string(info.tag).c_str(), json_string(info.date).c_str(), info.smoke ? "true" : "false");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    fprintf(f, "    {\"id\": %s, \"figure\": %s, \"unit\": %s, \"value\": %s", json_string(r.id).c_str(),
            json_string(r.figure).c_str(), json_string(r.unit).c_str(), json_number(r.value).c_str());
    // Optional keys are left out when the row lacks them, not written as null, so a reader has to
    // test for their presence.
    if (r.has_spread) {
      fprintf(f, ", \"samples\": %zu, \"min\": %s, \"median\": %s, \"p95\": %s, \"max\": %s", r.spread.count,
              json_number(r.spread.min).c_str(), json_number(r.spread.median).c_str(),
              json_number(r.spread.p95).c_str(), json_number(r.spread.max).c_str());
    }
    if (!r.values.empty()) {
      fprintf(f, ", \"values\": [");
      for (size_t k = 0; k < r.values.size(); ++k) {
        fprintf(f, "%s%s", k > 0 ? ", " : "", json_number(r.values[k]).c_str());
      }
      fprintf(f, "]");
    }
    if (r.has_reference) {
      fprintf(f, ", \"reference\": %s, \"reference_label\": %s", json_number(r.reference).c_str(),
              json_string(r.reference_label).c_str());
    }
    if (r.has_ratio) fprintf(f, ", \"ratio\": %s", json_number(r.ratio).c_str());
    fprintf(f, ", \"noise\": %s", json_number(r.noise).c_str());
    if (r.per > 0) fprintf(f, ", \"per\": %s", json_number(r.per).c_str());
    fprintf(f, ", \"compare\": \"%s\"", compare_text(r));
    // A row without a verdict gets null, which keeps it apart from a missed target. The comma is
    // held back after the last object, since JSON allows no trailing one.
    fprintf(f, ", \"target\": %s, \"met\": %s, \"better\": \"%s\", \"exact\": %s}%s\n",
            json_string(r.target).c_str(),
            r.met == Met::kNotApplicable ? "null" : (r.met == Met::kYes ? "true" : "false"),
            better_text(r.better), r.exact ? "true" : "false", i + 1 < rows.size() ? "," : "");
  }
  fprintf(f, "  ]\n}\n");
  // Buffered output may be written only on closing, so a full disk can first show up in this
  // result.
  return fclose(f) == 0;
}

bool write_samples(const std::string& path,
                   const std::vector<std::pair<std::string, std::vector<double>>>& series) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (size_t k = 0; k < series.size(); ++k) {
    std::vector<double> v = series[k].second;
    std::sort(v.begin(), v.end());
    fprintf(f, "# %s (%zu frames): time_ms fraction\n", series[k].first.c_str(), v.size());
    // Long series are thinned to a few thousand points; the curve keeps its shape.
    const size_t step = std::max<size_t>(1, v.size() / 4000);
    // In sorted order, (i + 1) / size is the share of frames that took at most v[i]. 10,000 values
    // give a step of 2 and 5,000 lines; below 8,000 the step is 1 and every value is written.
    for (size_t i = 0; i < v.size(); i += step) {
      fprintf(f, "%.6f %.6f\n", v[i], static_cast<double>(i + 1) / static_cast<double>(v.size()));
    }
    // Thinning can step over the largest value, so it is written again with fraction 1 to end the
    // curve at the true maximum.
    if (!v.empty()) fprintf(f, "%.6f 1\n", v.back());
    if (k + 1 < series.size()) fprintf(f, "\n\n");
  }
  return fclose(f) == 0;
}
