/*
 * Sends one request on a fresh loopback connection and collects bytes until the peer closes or a
 * read fails, as an HTTP/1.0 reply may end with its connection. The text is then split at the
 * first blank line; a failure before that point returns the default reply.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace {

// A connection whose reads and writes give up after 10 s.
int connect_to(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

}  // namespace

HttpReply http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& host, const std::string& extra_headers) {
  HttpReply reply;
  const int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + host + "\r\n" + extra_headers;
  // A POST with an empty body still announces a length of 0.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  // MSG_NOSIGNAL keeps a closed peer from killing the test process with SIGPIPE.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return reply;
  // For "HTTP/1.0 404 Not Found" the first space is at 8, so atoi starts at 9 and stops after 404.
  reply.status = atoi(raw.c_str() + raw.find(' ') + 1);
  reply.headers = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}
