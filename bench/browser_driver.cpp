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

#include <algorithm>

#include "frame_log.h"

extern char** environ;

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool port_listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

namespace {

// The driver's stdout, line by line, with a deadline.
struct LineReader {
  int fd;
  std::string pending;
  bool next(std::string* line, int64_t deadline_ns) {
    for (;;) {
      const size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      const int64_t left_ms = (deadline_ns - now_ns()) / 1000000;
      if (left_ms <= 0) return false;
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, 1000))) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace

bool run_browser_driver(const std::string& driver, int port, double window_s, const std::string& out_path,
                        const std::function<void()>& on_window_start,
                        const std::function<void()>& on_window_end, std::string* why) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    *why = "no pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string seconds = std::to_string(window_s);
  const char* argv[] = {"node",          driver.c_str(), "--url", url.c_str(), "--seconds",
                        seconds.c_str(), "--out", out_path.c_str(), nullptr};
  pid_t child = 0;
  const int rc = posix_spawnp(&child, "node", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    *why = "cannot start node";
    return false;
  }
  LineReader reader{pipe_fds[0], ""};
  const int64_t deadline = now_ns() + static_cast<int64_t>((window_s + 90) * 1e9);
  std::string line;
  bool started = false, ended = false;
  while (!ended && reader.next(&line, deadline)) {
    if (line == "window-start") {
      on_window_start();
      started = true;
    } else if (line == "window-end" && started) {
      on_window_end();
      ended = true;
    }
  }
  // Drain until the driver exits (it writes its file, closes chromium).
  while (reader.next(&line, deadline)) {
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (now_ns() > deadline) {
      kill(child, SIGTERM);
      waitpid(child, &status, 0);
      *why = "the browser driver timed out";
      return false;
    }
    usleep(50000);
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "the browser driver failed (see its stderr)";
    return false;
  }
  return true;
}

