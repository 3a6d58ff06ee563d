/*
 * Keeps every line handed to the liblog logger in one mutex-guarded list, in order of arrival.
 * install routes liblog to record, which stores the line and may then run a hook; the query
 * functions work on copies taken under the lock, so logging can go on while a test inspects them.
 */
#include "log_capture.h"

#include <android/log.h>

#include <mutex>
#include <ostream>

namespace {
std::mutex g_mutex;
std::vector<LogLine> g_lines;

// Debian's liblog has the older logger signature; this is host-only code.
std::string g_hook_message;
std::function<void()> g_hook;

void record(const struct __android_logger_data* data, const char* message) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
    // Copied under the lock and called after it is released, so the hook can itself log or query
    // the lines without deadlock.
    if (g_hook && g_lines.back().message == g_hook_message) hook = g_hook;
  }
  if (hook) hook();
}
}  // namespace

namespace log_capture {
void install() {
  __android_log_set_logger(record);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}
void clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}
std::vector<LogLine> lines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}
std::vector<LogLine> matching(const std::string& prefix) {
  std::vector<LogLine> out;
  for (const LogLine& l : lines()) {
    // A message shorter than the prefix compares unequal and is left out.
    if (l.message.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}
int count(const std::string& message) {
  int n = 0;
  for (const LogLine& l : lines()) n += l.message == message;
  return n;
}
void on_message(const std::string& message, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook_message = message;
  g_hook = std::move(fn);
}
// To check order, pass the index after an earlier match: a hit at 3 is followed by a search from
// 4.
int index_of(const std::string& message, int from) {
  const std::vector<LogLine> all = lines();
  for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
    if (all[i].message == message) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace log_capture

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << "{" << line.priority << ", " << line.tag << ", \"" << line.message << "\"}";
}
