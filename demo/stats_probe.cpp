/*
 * Fetches the client's figures over one non-blocking loopback socket and picks them out of the
 * JSON by plain text search, without a parser. read_client_stats connects, sends, collects the
 * reply and closes the socket before it looks at what came. No state is kept between calls, so
 * each poll stands alone.
 */
#include "stats_probe.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "loopback.h"

namespace {

// Bounds each single poll, so the connect and every gap between chunks of the reply get this long.
constexpr int kTimeoutMs = 300;

bool wait_for(int fd, short events) {
  pollfd p = {fd, events, 0};
  return poll(&p, 1, kTimeoutMs) == 1 && (p.revents & events) != 0;
}

// The quotes and the colon belong to the match, so sent is not found inside a longer key; in
// "sent":42, the number ends at the comma and gives 42.
bool number_after(const std::string& json, const char* key, uint64_t* value) {
  const std::string quoted = std::string("\"") + key + "\":";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return false;
  *value = strtoull(json.c_str() + at + quoted.size(), nullptr, 10);
  return true;
}

// The string value of key, cut to fit out; false when it is not there.
bool string_after(const std::string& json, const char* key, char* out, size_t size) {
  const std::string quoted = std::string("\"") + key + "\":\"";
  const size_t at = json.find(quoted);
  if (at == std::string::npos) return false;
  const size_t start = at + quoted.size();
  const size_t end = json.find('"', start);
  if (end == std::string::npos) return false;
  snprintf(out, size, "%s", json.substr(start, end - start).c_str());
  return true;
}

}  // namespace

bool read_client_stats(int port, ClientStats* stats) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback_address(port);
  std::string reply;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
            (errno == EINPROGRESS && wait_for(fd, POLLOUT));
  int error = 0;
  socklen_t length = sizeof(error);
  // A writable socket only means that the connect has finished; SO_ERROR tells whether it
  // succeeded.
  if (ok) ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  if (ok) {
    const char request[] = "GET /stats HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ok = send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(request) - 1);
  }
  // Ends when the server closes or stays quiet for the timeout; a reply cut short then fails below
  // for any missing figure.
  while (ok && wait_for(fd, POLLIN)) {
    char chunk[2048];
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  const size_t line_end = reply.find("\r\n");
  if (!ok || line_end == std::string::npos || reply.substr(0, line_end).find(" 200 ") == std::string::npos) {
    return false;
  }
  uint64_t viewers = 0;
  uint64_t watching = 0;
  uint64_t joining = 0;
  // A false return can leave stats partly overwritten, so its figures count only after true.
  if (!number_after(reply, "read_back", &stats->read_back) ||
      !number_after(reply, "frames_taken", &stats->frames_taken) ||
      !number_after(reply, "encoded", &stats->encoded) || !number_after(reply, "sent", &stats->sent) ||
      !number_after(reply, "viewers", &viewers) || !number_after(reply, "watching", &watching) ||
      !number_after(reply, "joining", &joining)) {
    return false;
  }
  stats->viewers = static_cast<int>(viewers);
  stats->watching = static_cast<int>(watching);
  stats->joining = static_cast<int>(joining);
  if (!string_after(reply, "janus", stats->janus, sizeof(stats->janus)))
    snprintf(stats->janus, sizeof(stats->janus), "off");
  return true;
}
