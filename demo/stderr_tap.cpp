/*
 * Swaps descriptor 2 for a pipe whose reader thread copies each chunk to the saved stderr and
 * keeps the newest matching line. original_fd also marks a running tap, so stopping without one
 * does nothing.
 */
#include "stderr_tap.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

int original_fd = -1;
std::thread reader;
std::mutex mutex;
// Set before the reader starts, so the reader uses it without the mutex.
std::string prefix;
std::string last_line;

void remember(const std::string& line) {
  if (line.compare(0, prefix.size(), prefix) != 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  last_line = line.substr(prefix.size());
}

void pass_through(int from) {
  std::string line;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(from, chunk, sizeof(chunk));
    if (n <= 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = write(original_fd, chunk + written, static_cast<size_t>(n - written));
      // A failed write drops the rest of this chunk, but reading goes on so that writers do not
      // block on a full pipe.
      if (w <= 0) break;
      written += w;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        remember(line);
        line.clear();
      } else {
        line.push_back(chunk[i]);
      }
    }
  }
  if (!line.empty()) remember(line);
  close(from);
}

}  // namespace

bool stderr_tap_start(const char* line_prefix) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  original_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (original_fd < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
    close(ends[0]);
    close(ends[1]);
    if (original_fd >= 0) close(original_fd);
    original_fd = -1;
    return false;
  }
  // Descriptor 2 must be the only write end left here, or the reader would never see end of file
  // and the join would hang.
  close(ends[1]);
  prefix = line_prefix;
  reader = std::thread(pass_through, ends[0]);
  return true;
}

void stderr_tap_stop() {
  if (original_fd < 0) return;
  fflush(stderr);
  // The pipe's last write end goes with this dup2: the reader drains it
  // and ends.
  dup2(original_fd, STDERR_FILENO);
  reader.join();
  close(original_fd);
  original_fd = -1;
}

std::string stderr_tap_last_line() {
  std::lock_guard<std::mutex> lock(mutex);
  return last_line;
}
