// Records every line written through liblog, so tests can assert exact
// lines, priorities and order.
#pragma once

#include <android/log.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct LogLine {
  int priority;
  std::string tag;
  std::string message;
  bool operator==(const LogLine& o) const {
    return priority == o.priority && tag == o.tag && message == o.message;
  }
};

namespace log_capture {
// Installs the recording logger and lets debug lines through.
void install();
void clear();
std::vector<LogLine> lines();
// Lines whose message starts with prefix, in order.
std::vector<LogLine> matching(const std::string& prefix);
int count(const std::string& message);
// Index of the first line equal to message, or -1.
int index_of(const std::string& message, int from = 0);
// Runs fn on the logging thread each time a line equal to message is
// logged, after it is recorded; a null fn removes it.
void on_message(const std::string& message, std::function<void()> fn);
}  // namespace log_capture

std::ostream& operator<<(std::ostream& os, const LogLine& line);
