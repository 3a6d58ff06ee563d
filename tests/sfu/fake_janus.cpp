/*
 * Plays a scripted HTTP server on loopback sockets, one request per connection. The constructor
 * binds and listens before it starts the accept thread, which gives each connection its own
 * thread; that thread reads one request, counts it by verb, asks the script for a reply and sends,
 * delays or withholds it. The mutex guards the counts and the list of threads. The byte the
 * destructor writes to the wake pipe is never read, so the pipe stays readable and ends every wait
 * in every thread.
 */
#include "fake_janus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace {

// The value of "key":"value" in compact JSON; "" when absent.
std::string json_string(const std::string& body, const std::string& key) {
  // Plain text search, not parsing: the first match wins at whatever depth it is nested, and a
  // space after the colon prevents a match.
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  const size_t end = body.find('"', start);
  return end == std::string::npos ? "" : body.substr(start, end - start);
}

bool wait_readable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0) return false;
    // The wake pipe is tested first, so a stop wins over data that is ready at the same time.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

FakeJanus::FakeJanus(Script script) : script_(std::move(script)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) abort();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof(address);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    abort();
  }
  // Port 0 let the kernel choose; getsockname has put the real port into address.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeJanus::~FakeJanus() {
  stopping_.store(true);
  const char byte = 1;
  if (write(wake_[1], &byte, 1) != 1) abort();
  // The acceptor goes first: once it has ended, no thread can be added to connections_.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joined outside the lock, because serve() takes mutex_ to count its request and would
    // otherwise deadlock with the join.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

int FakeJanus::count(const std::string& verb) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A verb not seen yet is inserted with 0, so even this lookup writes to the map and needs the
  // lock.
  return counts_[verb];
}

FakeReply FakeJanus::success_with_id(const FakeRequest& request, long long id) {
  return {200, "{\"janus\":\"success\",\"transaction\":\"" + request.transaction +
                   "\",\"data\":{\"id\":" + std::to_string(id) + "}}"};
}

FakeReply FakeJanus::ack(const FakeRequest& request) {
  return {200, "{\"janus\":\"ack\",\"transaction\":\"" + request.transaction + "\"}"};
}

void FakeJanus::accept_loop() {
  while (wait_readable(listen_fd_, wake_[0])) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeJanus::serve(int fd) {
  std::string data;
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  char buffer[8192];
  for (;;) {
    // With header_end 100 and a Content-Length of 20 the request is complete at 124 bytes; without
    // the header the length stays 0 and the blank line ends it.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    if (!wait_readable(fd, wake_[0])) {
      close(fd);
      return;
    }
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      close(fd);
      return;
    }
    data.append(buffer, static_cast<size_t>(n));
    // Searches everything received so far, so a blank line split between two reads is still found.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string headers = data.substr(0, header_end);
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const size_t at = headers.find(name);
        if (at != std::string::npos)
          content_length = strtoul(headers.c_str() + at + strlen(name), nullptr, 10);
      }
    }
  }
  FakeRequest request;
  const size_t space = data.find(' ');
  request.method = data.substr(0, space);
  // "POST /janus/4242 HTTP/1.1" has its spaces at 4 and 16, which gives the 11 characters of
  // "/janus/4242".
  request.path = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
  request.body = data.substr(header_end + 4, content_length);
  request.verb = request.method == "GET" ? "longpoll" : json_string(request.body, "janus");
  request.transaction = json_string(request.body, "transaction");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[request.verb];
  }
  // Runs without the lock and on several connection threads at once, so state a script shares
  // between calls must be thread-safe. The request is already counted, even if its reply hangs.
  const FakeReply reply = script_(request);
  if (reply.hang) {
    // Held until the server stops, as a Janus that never answers would.
    pollfd wake = {wake_[0], POLLIN, 0};
    while (poll(&wake, 1, -1) < 0) {
    }
    close(fd);
    return;
  }
  if (reply.delay_ms > 0) {
    pollfd wake = {wake_[0], POLLIN, 0};
    // 0 means the delay ran out and the reply is due; otherwise the connection closes unanswered.
    if (poll(&wake, 1, reply.delay_ms) != 0) {
      close(fd);
      return;
    }
  }
  const std::string text = "HTTP/1.1 " + std::to_string(reply.status) +
                           " Scripted\r\n"
                           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error here instead of a SIGPIPE that would
    // kill the test process.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fd);
}
