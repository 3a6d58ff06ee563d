#include "viewer_figures.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "frame_log.h"
#include "loopback.h"
#include "stats_probe.h"

namespace {

double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double realtime_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The viewer count /stats reports, polled until pred holds or timeout_s.
template <typename Pred>
int wait_viewers(int port, double timeout_s, Pred pred) {
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
  int viewers = -1;
  do {
    ClientStats stats;
    if (read_client_stats(port, &stats)) viewers = stats.viewers;
    if (viewers >= 0 && pred(viewers)) return viewers;
    usleep(50000);
  } while (now_ns() < deadline);
  return viewers;
}

// One GET on 127.0.0.1:port with a deadline of about a second; the whole
// reply, or empty.
std::string http_get(int port, const char* path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr = loopback_address(port);
  std::string reply;
  const std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return reply.find(" 200 ") != std::string::npos ? reply : "";
}

}  // namespace

namespace {

// CPU and frame rates at each number of viewers.
void measure_levels(BrowserDriver* driver, int port, const ViewerLength& len, JsonOut* out) {
  std::string line;
  say("viewers: CPU at 1, 2, 4, 8 and 0 viewers, %.1f s each", len.level_seconds);
  out->key("levels").open_array();
  for (int n : {1, 2, 4, 8, 0}) {
    driver->send("viewers " + std::to_string(n));
    if (!driver->wait_for("viewers", 90, &line)) break;
    int pages = 0, showing = 0;
    if (sscanf(line.c_str(), "viewers %d showing %d", &pages, &showing) != 2) showing = -1;
    const int listed = wait_viewers(port, 15, [n](int v) { return v == n; });
    say("viewers: %d pages, %d showing video, /stats lists %d", n, showing, listed);
    usleep(500000);  // the new pages' set-up settles
    const double cpu0 = process_cpu_s();
    const int64_t t0 = now_ns();
    driver->send("measure " + std::to_string(len.level_seconds));
    if (!driver->wait_for("fps", len.level_seconds + 30, &line)) break;
    const double wall = static_cast<double>(now_ns() - t0) / 1e9;
    out->open_object();
    out->field("viewers", n)
        .field("showing", showing)
        .field("listed", listed)
        .field("cpu_s", process_cpu_s() - cpu0)
        .field("wall_s", wall);
    out->key("fps").nums(numbers_after(line));
    out->close_object();
  }
  out->close_array();
}

// Time from POST /whep to the first frame, one viewer joining at a time.
void measure_joins(BrowserDriver* driver, const ViewerLength& len, JsonOut* out) {
  std::string line;
  driver->send("viewers 1");
  driver->wait_for("viewers", 60);
  say("viewers: %d joins, POST /whep to first frame", len.joins);
  std::vector<double> joins;
  int failed_in_a_row = 0;
  for (int i = 0; i < len.joins && failed_in_a_row < 3; ++i) {
    driver->send("join");
    if (!driver->wait_for("join", 30, &line)) break;
    const std::vector<double> v = numbers_after(line);
    const bool shown = !v.empty() && v[0] >= 0;
    joins.push_back(shown ? v[0] : NAN);
    // Each failure waits out the driver's 10 s: a series that keeps
    // failing is cut short, and its failures stay counted.
    failed_in_a_row = shown ? 0 : failed_in_a_row + 1;
  }
  out->key("join_ms").nums(joins);
}

void measure_vanished_viewer(BrowserDriver* driver, int port, const ViewerLength& len, JsonOut* out) {
  std::string line;
  // A viewer joins and its page crashes; the viewer is followed by its id
  // in /stats until the client has dropped it.
  say("viewers: a page crashes without DELETE");
  double removed_ms = NAN;
  std::vector<double> fps_meanwhile;
  driver->send("join-stay");
  const size_t slash = driver->wait_for("join", 30, &line) ? line.rfind('/') : std::string::npos;
  if (slash != std::string::npos) {
    const std::string id = "\"id\":\"" + line.substr(slash + 1) + "\"";
    driver->send("crash");
    if (driver->wait_for("crashed", 30, &line)) {
      // The viewer left watching is measured meanwhile: its rate must not
      // suffer while the client waits to notice the silent one.
      driver->send("measure " + std::to_string(len.crash_measure_seconds));
      const std::vector<double> v = numbers_after(line);
      const int64_t deadline = now_ns() + 30000000000LL;
      while (v.size() == 1 && now_ns() < deadline) {
        const std::string stats = http_get(port, "/stats");
        if (!stats.empty() && stats.find(id) == std::string::npos) {
          removed_ms = realtime_ms() - v[0];
          break;
        }
        usleep(20000);
      }
      if (driver->wait_for("fps", len.crash_measure_seconds + 30, &line)) fps_meanwhile = numbers_after(line);
    }
  }
  out->field("vanished_removed_after_ms", removed_ms);
  out->key("fps_while_crashed_noticed").nums(fps_meanwhile);
}

}  // namespace

void run_viewer_figures(BrowserDriver* driver, int port, const ViewerLength& len, JsonOut* out) {
  out->key("viewers").open_object();
  measure_levels(driver, port, len, out);
  measure_joins(driver, len, out);
  measure_vanished_viewer(driver, port, len, out);
  out->close_object();
}
