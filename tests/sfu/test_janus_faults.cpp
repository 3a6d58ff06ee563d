// The reference client publishing into a Janus that misbehaves: HTTP
// errors, replies that are not JSON or not Janus', refusals, a session
// that vanishes, silence. Each gets a clear log line and another try
// after the backoff; nothing crashes, nothing is left behind (the ASan
// build checks for leaks), and a Janus that never answers costs destroy
// at most two seconds.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane_webrtc_client.h"
#include "fake_janus.h"
#include "loopback.h"
#include "scoped_env.h"
#include "wait_until.h"

namespace {

constexpr long long kSession = 4242;
constexpr long long kHandle = 5151;

struct Library {
  void* handle = nullptr;
  CorvaneCreateClientFn create = nullptr;
  CorvaneDestroyClientFn destroy = nullptr;
};

// The library's stderr, collected in a file while a client lives.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/cvchat-janus-log-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    // What was logged, for the test's own output.
    fprintf(stderr, "%s", text().c_str());
    close(fd_);
  }
  std::string text() const {
    std::string all;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buffer, sizeof(buffer), at);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return all;
  }
  // Polls until every piece appears in order, or the deadline passes.
  bool wait_for(const std::vector<std::string>& pieces, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string all = text();
      size_t at = 0;
      bool found = true;
      for (const std::string& piece : pieces) {
        at = all.find(piece, at);
        if (at == std::string::npos) {
          found = false;
          break;
        }
        at += piece.size();
      }
      if (found) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Feeds the client a changing 320 x 240 picture at about 30 fps, as a
// host would, so that the publisher's offer has a stream to describe.
class FramePusher {
 public:
  explicit FramePusher(const FrameSinkOps* ops) : ops_(ops) {
    ops_->set_frame_size(320, 240);
    thread_ = std::thread([this] {
      std::vector<uint8_t> frame(320 * 240 * 4);
      for (uint8_t n = 0; !stop_.load(); ++n) {
        std::fill(frame.begin(), frame.end(), n);
        ops_->push_frame(frame.data(), 320, 240);
        pushed_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~FramePusher() {
    stop_.store(true);
    thread_.join();
  }
  int pushed() const { return pushed_.load(); }

 private:
  const FrameSinkOps* ops_;
  std::atomic<int> pushed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A Janus that works up to where a case makes it fail: create and attach
// succeed, messages are acknowledged, the long poll waits.
FakeReply working_janus(const FakeRequest& r) {
  if (r.verb == "create") return FakeJanus::success_with_id(r, kSession);
  if (r.verb == "attach") return FakeJanus::success_with_id(r, kHandle);
  if (r.verb == "message" || r.verb == "trickle") return FakeJanus::ack(r);
  if (r.verb == "detach" || r.verb == "destroy")
    return {200, "{\"janus\":\"success\",\"transaction\":\"" + r.transaction + "\"}"};
  // A long poll with nothing to say: Janus answers it with a keepalive
  // after 30 s; sooner here, so that the next poll can bring a fault (but
  // not so soon that it counts as not waiting).
  FakeReply keepalive{200, "{\"janus\":\"keepalive\"}"};
  keepalive.delay_ms = 600;
  return keepalive;
}

std::string event(const std::string& inner) {
  return "{\"janus\":\"event\",\"session_id\":" + std::to_string(kSession) +
         ",\"sender\":" + std::to_string(kHandle) + "," + inner + "}";
}

class JanusFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_.handle = dlopen(CORVANE_REFERENCE_PATH, RTLD_NOW);
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    lib_.create = reinterpret_cast<CorvaneCreateClientFn>(dlsym(lib_.handle, CORVANE_CREATE_SYMBOL));
    lib_.destroy = reinterpret_cast<CorvaneDestroyClientFn>(dlsym(lib_.handle, CORVANE_DESTROY_SYMBOL));
    ASSERT_NE(lib_.create, nullptr);
    ASSERT_NE(lib_.destroy, nullptr);
    env_.set("CORVANE_SIGNALLING_PORT", "1");
  }
  void TearDown() override {
    if (lib_.handle != nullptr) dlclose(lib_.handle);
  }
  // A client whose signalling server listens on a port the kernel picked
  // (another pick when that one was taken before the client bound it).
  void* create() {
    void* client = nullptr;
    start_on_free_loopback_port([&](int port) {
      env_.set("CORVANE_SIGNALLING_PORT", std::to_string(port));
      client = lib_.create(nullptr);
      return client != nullptr;
    });
    return client;
  }
  static const FrameSinkOps* ops_of(void* client) {
    return static_cast<CorvaneClientObject*>(client)->frame_sink_ops;
  }
  ScopedEnv env_;  // the port and the Janus settings, for the whole test
  Library lib_;
};

TEST_F(JanusFaults, EachFaultIsLoggedAndPublishingStartsOver) {
  struct Case {
    const char* name;
    const char* verb;              // the request that meets the fault
    FakeReply reply;               // what it gets
    std::vector<std::string> log;  // what the client must say, in order
    bool every_time = false;       // a long poll fault: on every poll, not once
  };
  const std::string hangup = "{\"janus\":\"hangup\",\"session_id\":" + std::to_string(kSession) +
                             ",\"sender\":" + std::to_string(kHandle) + ",\"reason\":\"DTLS alert\"}";
  std::vector<Case> cases = {
      {"HTTP error",
       "create",
       {500, "Internal Server Error"},
       {"janus: create: HTTP 500 from Janus: \"Internal Server Error\"", "publishing again in 1 s"}},
      {"HTML instead of JSON",
       "create",
       {200, "<html>proxy error</html>"},
       {"janus: create: Janus' reply is unusable (the body is not JSON", "<html>proxy error</html>",
        "publishing again in 1 s"}},
      {"JSON but no object",
       "create",
       {200, "[1, 2, 3]"},
       {"janus: create: Janus' reply is unusable (the body is JSON but not an object)", "publishing again"}},
      {"success without an id",
       "create",
       {200, "{\"janus\":\"success\",\"data\":{\"id\":\"seven\"}}"},
       {"janus: create: Janus' reply is unusable (a success without a positive data.id)",
        "publishing again"}},
      {"no janus field",
       "attach",
       {200, "{\"hello\":\"world\"}"},
       {"janus: attach: Janus' reply is unusable (the object has no \"janus\" string)", "publishing again"}},
      {"Janus error",
       "attach",
       {200, "{\"janus\":\"error\",\"error\":{\"code\":403,\"reason\":\"Unauthorized request\"}}"},
       {"janus: attach: Janus error 403 (Unauthorized request)", "publishing again"}},
      {"bytes that are not text",
       "message",
       {200, std::string("\xff\xfe\x00\x01", 4)},
       {"janus: joinandconfigure: Janus' reply is unusable (the body is not UTF-8 text)",
        "publishing again"}},
      {"no such room",
       "longpoll",
       {200, event("\"plugindata\":{\"plugin\":\"janus.plugin.videoroom\",\"data\":{\"videoroom\":\"event\","
                   "\"error_code\":426,\"error\":\"No such room (1234)\"}}")},
       {"janus: Janus refused to publish into room 1234 (error 426: No such room (1234))",
        "publishing again"}},
      {"session gone",
       "longpoll",
       {200,
        "{\"janus\":\"error\",\"session_id\":4242,\"error\":{\"code\":458,\"reason\":\"No such session "
        "4242\"}}"},
       {"janus: long poll: Janus error 458 (No such session 4242)", "publishing again"}},
      {"truncated event",
       "longpoll",
       {200, "{\"janus\":\"event\",\"plugindata\":{\"plugin\""},
       {"janus: long poll: Janus' reply is unusable (the body is not JSON", "publishing again"}},
      {"answer that is not SDP",
       "longpoll",
       {200, event("\"plugindata\":{\"plugin\":\"janus.plugin.videoroom\",\"data\":{\"videoroom\":\"joined\","
                   "\"id\":77}},\"jsep\":{\"type\":\"answer\",\"sdp\":\"no sdp here\"}")},
       {"janus: the answer is not SDP with a media section", "publishing again"}},
      {"hangup",
       "longpoll",
       {200, hangup},
       {"janus: Janus hung up the publisher (DTLS alert)", "publishing again"}},
      {"long poll answered at once, always",
       "longpoll",
       {200, "{\"janus\":\"keepalive\"}"},
       {"janus: long poll: Janus answers without waiting", "publishing again"},
       true},
  };
  FakeReply never;
  never.hang = true;
  cases.push_back({"a create that is never answered",
                   "create",
                   never,
                   {"(create: no reply within 5000 ms)", "publishing again in 1 s"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An event fault comes once, on a long poll after Janus has the
    // offer, as Janus would send it.
    std::atomic<bool> offered{false};
    std::atomic<bool> delivered{false};
    FakeJanus janus([&c, &offered, &delivered](const FakeRequest& r) {
      if (r.verb == "message") offered.store(true);
      if (r.verb != c.verb) return working_janus(r);
      if (r.verb == "longpoll" && !c.every_time && (!offered.load() || delivered.exchange(true))) {
        return working_janus(r);
      }
      return c.reply;
    });
    env_.set("CORVANE_JANUS_URL", janus.url());
    StderrCapture log;
    void* client = create();
    ASSERT_NE(client, nullptr);
    {
      FramePusher frames(ops_of(client));
      EXPECT_TRUE(log.wait_for(c.log, 15000)) << log.text();
    }
    lib_.destroy(client);
  }
}

TEST_F(JanusFaults, BackoffDoublesUpToItsCeilingAndJanusAwayIsNamed) {
  // Bound but not listening: connection refused, every time, and no other
  // process can take the port meanwhile.
  int port = 0;
  const int held = bound_loopback_socket(&port);
  ASSERT_GE(held, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/janus";
  env_.set("CORVANE_JANUS_URL", url);
  StderrCapture log;
  void* client = create();
  ASSERT_NE(client, nullptr);
  // 1 + 2 + 4 + 8 s of waiting before the fifth try, whose wait is capped.
  EXPECT_TRUE(log.wait_for({"janus: Janus at " + url + " went away (create:", "publishing again in 1 s",
                            "went away", "publishing again in 2 s", "went away", "publishing again in 4 s",
                            "went away", "publishing again in 8 s", "went away", "publishing again in 10 s"},
                           40000))
      << log.text();
  lib_.destroy(client);
  close(held);
}

// Janus takes the session and then goes silent: the offer, the long poll,
// detach and destroy never get a reply.
TEST_F(JanusFaults, SilentJanusDelaysDestroyByAtMostTwoSeconds) {
  const auto timed_destroy = [this](void* client) {
    const auto start = std::chrono::steady_clock::now();
    lib_.destroy(client);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The same client without Janus: what destroy costs anyway.
  void* plain = create();
  ASSERT_NE(plain, nullptr);
  double baseline = 0;
  {
    FramePusher frames(ops_of(plain));
    EXPECT_TRUE(wait_until([&] { return frames.pushed() >= 10; }, std::chrono::seconds(10)));
  }
  baseline = timed_destroy(plain);

  FakeJanus janus([](const FakeRequest& r) {
    if (r.verb == "create") return FakeJanus::success_with_id(r, kSession);
    if (r.verb == "attach") return FakeJanus::success_with_id(r, kHandle);
    FakeReply silence;
    silence.hang = true;
    return silence;
  });
  env_.set("CORVANE_JANUS_URL", janus.url());
  StderrCapture log;
  void* client = create();
  ASSERT_NE(client, nullptr);
  double silent = 0;
  {
    FramePusher frames(ops_of(client));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (janus.count("message") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(janus.count("message"), 1) << "the offer reached Janus\n" << log.text();
  }
  silent = timed_destroy(client);
  EXPECT_LT(silent - baseline, 2.0) << "destroy took " << silent << " s, " << baseline << " s without Janus";
  EXPECT_TRUE(log.wait_for({"janus: no reply from Janus within"}, 0)) << log.text();
}

TEST_F(JanusFaults, UnusableSettingsRefuseTheCreate) {
  const struct {
    const char* variable;
    const char* value;
  } cases[] = {
      {"CORVANE_JANUS_URL", "127.0.0.1:8088/janus"},
      {"CORVANE_JANUS_URL", "ftp://127.0.0.1/janus"},
      {"CORVANE_JANUS_URL", "http:///janus"},
      {"CORVANE_JANUS_URL", "http://127.0.0.1:8088/janus?x=1"},
      {"CORVANE_JANUS_ROOM", "0"},
      {"CORVANE_JANUS_ROOM", "room"},
      {"CORVANE_JANUS_ROOM", "-3"},
      {"CORVANE_ICE_ADDRESS", "localhost"},
      {"CORVANE_ICE_ADDRESS", "0.0.0.0"},
      {"CORVANE_ICE_ADDRESS", "224.0.0.1"},
      {"CORVANE_ICE_ADDRESS", "127.0.0.300"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"CORVANE_JANUS_URL", "http://127.0.0.1:1/janus"}, {c.variable, c.value}});
    StderrCapture log;
    void* client = lib_.create(nullptr);  // refused before it listens
    EXPECT_EQ(client, nullptr) << c.variable << "=" << c.value;
    if (client != nullptr) lib_.destroy(client);
    EXPECT_NE(log.text().find(std::string(c.variable) + "=" + c.value), std::string::npos)
        << "the log names the setting: " << log.text();
  }
}

}  // namespace
