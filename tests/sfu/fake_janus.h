// A stand-in for Janus' REST API that says what a test scripts: errors,
// garbage, silence. Only for faults the real Janus cannot be made to show.
// Listens on 127.0.0.1 (a free port); a thread per connection, so that a
// reply held back forever does not hold up the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string verb;         // the body's "janus" value, or "longpoll" for a GET
  std::string transaction;  // the body's "transaction" value
};

struct FakeReply {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer (until the server stops)
  int delay_ms = 0;   // answer after this long
};

class FakeJanus {
 public:
  using Script = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeJanus(Script script);
  ~FakeJanus();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/janus"; }
  // How many requests of a verb came so far.
  int count(const std::string& verb);

  // The replies of a Janus that works, for scripts to fall back on.
  static FakeReply success_with_id(const FakeRequest& request, long long id);
  static FakeReply ack(const FakeRequest& request);

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, int> counts_;
};
