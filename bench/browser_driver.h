// The node script that watches the stream in headless chromium
// (watch_stream.js), run as a child process that talks in lines: it says
// what it did on its stdout, and closes chromium and exits when its stdin
// closes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class BrowserDriver {
 public:
  ~BrowserDriver();
  // node script args...; false when node cannot be started.
  bool start(const std::string& script, const std::vector<std::string>& args);
  // The next line the driver prints, within timeout_s; false at its exit
  // or the deadline.
  bool next_line(std::string* line, double timeout_s);
  // Reads lines until one starts with prefix (the line is returned).
  bool wait_for(const std::string& prefix, double timeout_s, std::string* line = nullptr);
  void send(const std::string& line);
  // Closes its stdin and waits for its exit (killing it at the deadline);
  // true when it exited with status 0.
  bool finish(double timeout_s);

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

// The numbers after a driver line's first word ("fps 29.8 30.1": 29.8, 30.1).
std::vector<double> numbers_after(const std::string& line);
