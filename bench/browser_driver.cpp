/*
 * Runs a node script as a child process and talks to it in lines over two pipes. start() spawns
 * it, send() writes to its stdin, and next_line() and wait_for() read its stdout through one
 * shared buffer, so a line taken by one is gone for the other. finish() closes the child's stdin,
 * waits for the exit and reaps the process. A descriptor or process id of -1 means there is none.
 */
#include "browser_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>

#include "frame_log.h"

extern char** environ;

// After an explicit finish() this does nothing more, because child_ is then -1.
BrowserDriver::~BrowserDriver() { finish(5); }

bool BrowserDriver::start(const std::string& script, const std::vector<std::string>& args) {
  int out_pipe[2], in_pipe[2];
  if (pipe(out_pipe) != 0) return false;
  if (pipe(in_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  // The child must not inherit the parent's ends: with its own copy of in_pipe[1] open, it would
  // never see its stdin close.
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  std::vector<const char*> argv = {"node", script.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&child_, "node", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept this write end, read() would not report the end of output when the child
  // exits.
  close(out_pipe[1]);
  close(in_pipe[0]);
  from_child_ = out_pipe[0];
  to_child_ = in_pipe[1];
  if (rc != 0) {
    child_ = -1;
    return false;
  }
  return true;
}

// A complete line already in the buffer is returned even if the time is up. With "a\nb" pending,
// the caller gets "a" and "b" waits for its newline.
bool BrowserDriver::next_line(std::string* line, double timeout_s) {
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (from_child_ < 0 || left_ms <= 0) return false;
    pollfd p = {from_child_, POLLIN, 0};
    // Timeouts and interrupted polls both go round again, and the deadline check above decides
    // when to give up.
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, 1000))) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool BrowserDriver::wait_for(const std::string& prefix, double timeout_s, std::string* line) {
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
  std::string got;
  // One deadline covers the whole search, so each line gets what time is left. Lines without the
  // prefix are dropped.
  while (next_line(&got, static_cast<double>(deadline - now_ns()) / 1e9)) {
    if (got.compare(0, prefix.size(), prefix) == 0) {
      if (line != nullptr) *line = got;
      return true;
    }
  }
  return false;
}

void BrowserDriver::send(const std::string& line) {
  if (to_child_ < 0) return;
  const std::string text = line + "\n";
  // A short write counts as a failure too; after it, further calls do nothing.
  if (write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(to_child_);
    to_child_ = -1;
  }
}

bool BrowserDriver::finish(double timeout_s) {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  if (child_ < 0) return false;
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
  int status = 0;
  std::string line;
  while (waitpid(child_, &status, WNOHANG) == 0) {
    if (now_ns() > deadline) {
      kill(child_, SIGTERM);
      waitpid(child_, &status, 0);
      // Makes the result false even if the script handles SIGTERM and exits with 0.
      status = -1;
      break;
    }
    next_line(&line, 0.05);  // keep its stdout drained
  }
  child_ = -1;
  if (from_child_ >= 0) close(from_child_);
  from_child_ = -1;
  return status == 0;
}

// Skips the first word, then reads until strtod finds no number: "fps 29.8 x 3" gives 29.8 alone.
std::vector<double> numbers_after(const std::string& line) {
  std::vector<double> v;
  const char* p = line.c_str();
  while (*p != '\0' && *p != ' ') ++p;
  for (char* end = nullptr;; p = end) {
    const double x = strtod(p, &end);
    if (end == p) break;
    v.push_back(x);
  }
  return v;
}
