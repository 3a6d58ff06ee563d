// The reference client library on its own: its contract with the plugin,
// its one-client rule, its settings, the signalling server without a
// browser, and what a create/destroy cycle leaves behind (nothing).
#include <dirent.h>
#include <string.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane_webrtc_client.h"
#include "http_client.h"
#include "media/row_copy.h"

namespace {

struct Library {
  void* handle = nullptr;
  CorvaneCreateClientFn create = nullptr;
  CorvaneDestroyClientFn destroy = nullptr;
};

Library open_library() {
  Library lib;
  lib.handle = dlopen(CORVANE_REFERENCE_PATH, RTLD_NOW);
  if (lib.handle == nullptr) return lib;
  lib.create = reinterpret_cast<CorvaneCreateClientFn>(dlsym(lib.handle, CORVANE_CREATE_SYMBOL));
  lib.destroy = reinterpret_cast<CorvaneDestroyClientFn>(dlsym(lib.handle, CORVANE_DESTROY_SYMBOL));
  return lib;
}

int count_entries(const char* dir) {
  int n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

int open_fds() { return count_entries("/proc/self/fd"); }
int threads() { return count_entries("/proc/self/task"); }

// The descriptor count once connections on their way out are closed:
// polled until it is at most ceiling, or two seconds have passed.
int settled_fds(int ceiling) {
  int count = open_fds();
  for (int i = 0; i < 100 && count > ceiling; ++i) {
    usleep(20000);
    count = open_fds();
  }
  return count;
}

// The thread count once threads on their way out have gone: polled until
// it is at most ceiling, or two seconds have passed.
int settled_threads(int ceiling) {
  int count = threads();
  for (int i = 0; i < 100 && count > ceiling; ++i) {
    usleep(20000);
    count = threads();
  }
  return count;
}

const FrameSinkOps* ops_of(void* client) {
  return static_cast<CorvaneClientObject*>(client)->frame_sink_ops;
}

int stat_value(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size() + 3);
}

int connects_reported = 0;
void on_connect() { ++connects_reported; }

class ReferenceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = open_library();
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    ASSERT_NE(lib_.create, nullptr);
    ASSERT_NE(lib_.destroy, nullptr);
    port_ = free_port();
    setenv("CORVANE_SIGNALLING_PORT", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CORVANE_SIGNALLING_PORT");
    if (lib_.handle != nullptr) dlclose(lib_.handle);
  }
  Library lib_;
  int port_ = 0;
  ClientCallbacks callbacks_ = {nullptr, on_connect, nullptr};
};

TEST_F(ReferenceClient, ObjectCarriesFrameTableAndOnlyOneLives) {
  void* client = lib_.create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const FrameSinkOps* ops = ops_of(client);
  ASSERT_NE(ops, nullptr);
  EXPECT_NE(ops->set_frame_size, nullptr);
  EXPECT_NE(ops->push_frame, nullptr);

  // The frame functions carry no context: a second client is refused.
  EXPECT_EQ(lib_.create(&callbacks_), nullptr);
  lib_.destroy(client);

  void* again = lib_.create(nullptr);
  ASSERT_NE(again, nullptr) << "a create after destroy must work";
  lib_.destroy(again);
  EXPECT_EQ(connects_reported, 0) << "no viewer ever connected";
}

TEST_F(ReferenceClient, SettingsOutOfRangeRefuseTheCreate) {
  const struct {
    const char* variable;
    const char* value;
  } cases[] = {
      {"CORVANE_SIGNALLING_PORT", "http"},    {"CORVANE_SIGNALLING_PORT", "0"},
      {"CORVANE_SIGNALLING_PORT", "70000"},   {"CORVANE_MAX_FPS", "0"},
      {"CORVANE_MAX_FPS", "12fps"},           {"CORVANE_BITRATE_KBPS", "-5"},
      {"CORVANE_REQUEST_TIMEOUT_S", "0"},
  };
  for (const auto& c : cases) {
    const std::string saved = getenv("CORVANE_SIGNALLING_PORT");
    setenv(c.variable, c.value, 1);
    void* client = lib_.create(&callbacks_);
    EXPECT_EQ(client, nullptr) << c.variable << "=" << c.value;
    if (client != nullptr) lib_.destroy(client);
    unsetenv(c.variable);
    setenv("CORVANE_SIGNALLING_PORT", saved.c_str(), 1);
  }
  void* client = lib_.create(&callbacks_);
  EXPECT_NE(client, nullptr) << "valid settings after the bad ones";
  lib_.destroy(client);
}

TEST_F(ReferenceClient, TakenPortRefusesTheCreateAndLeavesNoThread) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  // Warm GStreamer up first, so its one-time threads are not counted.
  setenv("CORVANE_SIGNALLING_PORT", std::to_string(free_port()).c_str(), 1);
  lib_.destroy(lib_.create(nullptr));
  setenv("CORVANE_SIGNALLING_PORT", std::to_string(port_).c_str(), 1);

  const int before = threads();
  EXPECT_EQ(lib_.create(&callbacks_), nullptr);
  EXPECT_LE(settled_threads(before), before);
  close(fd);
}

TEST_F(ReferenceClient, ServesPageStatsAndACompleteLoopbackOffer) {
  void* client = lib_.create(&callbacks_);
  ASSERT_NE(client, nullptr);
  ops_of(client)->set_frame_size(640, 480);

  HttpReply page = http_request(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("RTCPeerConnection"), std::string::npos);

  HttpReply stats = http_request(port_, "GET", "/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stat_value(stats.body, "frame_width"), 640);
  EXPECT_EQ(stat_value(stats.body, "frame_height"), 480);
  EXPECT_EQ(stat_value(stats.body, "viewers"), 0);

  for (int session = 1; session <= 2; ++session) {
    HttpReply offer = http_request(port_, "POST", "/offer");
    ASSERT_EQ(offer.status, 200) << offer.body;
    EXPECT_NE(offer.headers.find("application/sdp"), std::string::npos);
    EXPECT_NE(offer.headers.find("X-Session-Id: " + std::to_string(session)), std::string::npos);
    EXPECT_NE(offer.body.find("a=sendonly"), std::string::npos);
    EXPECT_NE(offer.body.find("VP8/90000"), std::string::npos);
    EXPECT_NE(offer.body.find("a=end-of-candidates"), std::string::npos);
    // Complete (not trickled) and loopback only: every candidate is
    // 127.0.0.1 over UDP, and there is at least one.
    int candidates = 0;
    for (size_t at = offer.body.find("a=candidate:"); at != std::string::npos;
         at = offer.body.find("a=candidate:", at + 1)) {
      const std::string line = offer.body.substr(at, offer.body.find("\r\n", at) - at);
      EXPECT_NE(line.find(" UDP "), std::string::npos) << line;
      EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
      ++candidates;
    }
    EXPECT_GE(candidates, 1);
  }
  stats = http_request(port_, "GET", "/stats");
  EXPECT_EQ(stat_value(stats.body, "session"), 2) << "the second offer replaces the first";
  EXPECT_EQ(stat_value(stats.body, "sessions_started"), 2);
  lib_.destroy(client);
}

// Loopback is reachable from any web page open in the user's browser, and
// under any name by DNS rebinding: only this server's own name and origin
// are served.
TEST_F(ReferenceClient, RequestsFromOtherOriginsOrNamesAreRefused) {
  void* client = lib_.create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const std::string port = std::to_string(port_);
  const struct {
    const char* method;
    const char* path;
    std::string host;
    std::string extra;
    int status;
  } cases[] = {
      {"POST", "/offer", "127.0.0.1:" + port, "Origin: http://evil.example\r\n", 403},
      {"POST", "/offer", "127.0.0.1:" + port, "Origin: http://127.0.0.1:1\r\n", 403},
      {"POST", "/offer", "rebound.example:" + port, "", 403},
      {"GET", "/stats", "rebound.example:" + port, "", 403},
      {"GET", "/", "127.0.0.1:1", "", 403},
      {"GET", "/stats", "localhost:" + port, "Origin: http://localhost:" + port + "\r\n", 200},
      {"GET", "/", "127.0.0.1:" + port, "", 200},
      {"GET", "/", "127.0.0.1", "", 200},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http_request(port_, c.method, c.path, "", c.host, c.extra);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " Host: " << c.host << " " << c.extra;
  }
  const HttpReply stats = http_request(port_, "GET", "/stats");
  EXPECT_EQ(stat_value(stats.body, "sessions_started"), 0) << "no refused offer started a session";
  lib_.destroy(client);
}

TEST_F(ReferenceClient, FrameCallsWithBadArgumentsOrNoClientAreHarmless) {
  void* client = lib_.create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const FrameSinkOps* ops = ops_of(client);
  ASSERT_EQ(http_request(port_, "POST", "/offer").status, 200);  // frames now go to a pipeline
  std::vector<uint8_t> frame(64 * 48 * 4, 0x80);
  const struct {
    const uint8_t* rgba;
    int32_t width;
    int32_t height;
  } cases[] = {{nullptr, 64, 48}, {frame.data(), 0, 48}, {frame.data(), 64, -1},
               {frame.data(), 1 << 20, 1 << 20}, {frame.data(), 64, 48}};
  for (const auto& c : cases) ops->push_frame(c.rgba, c.width, c.height);
  ops->set_frame_size(-1, 10);
  ops->set_frame_size(64, 48);
  HttpReply stats = http_request(port_, "GET", "/stats");
  EXPECT_EQ(stat_value(stats.body, "frames_received"), 5);
  EXPECT_EQ(stat_value(stats.body, "frames_accepted"), 1) << "only the valid frame is taken";
  EXPECT_EQ(stat_value(stats.body, "frame_width"), 64);
  lib_.destroy(client);

  // After destroy the functions still exist (the library stays mapped)
  // and do nothing.
  ops->set_frame_size(64, 48);
  ops->push_frame(frame.data(), 64, 48);
}

// A client that stalls, before or during its request, loses its connection
// after the deadline; the others are served meanwhile.
TEST_F(ReferenceClient, StalledRequestsLoseTheirConnectionAtTheDeadline) {
  setenv("CORVANE_REQUEST_TIMEOUT_S", "1", 1);
  void* client = lib_.create(&callbacks_);
  unsetenv("CORVANE_REQUEST_TIMEOUT_S");
  ASSERT_NE(client, nullptr);
  const struct {
    const char* what;
    const char* sent;
  } stalls[] = {
      {"connected, silent", ""},
      {"half a request line", "POST /answer?sess"},
      {"headers never ended", "POST /answer?session=1 HTTP/1.1\r\nHost: x\r\nContent-Le"},
      {"body short of its length", "POST /answer?session=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\nv=0"},
  };
  std::vector<int> fds;
  for (const auto& stall : stalls) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    send(fd, stall.sent, strlen(stall.sent), MSG_NOSIGNAL);
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    fds.push_back(fd);
  }
  EXPECT_EQ(http_request(port_, "GET", "/stats").status, 200) << "served while others stall";
  for (size_t i = 0; i < fds.size(); ++i) {
    char byte = 0;
    // End of stream well before the 5 s receive timeout.
    EXPECT_EQ(recv(fds[i], &byte, 1, 0), 0) << stalls[i].what;
    close(fds[i]);
  }
  lib_.destroy(client);
}

// The cycles a host goes through: each one ends with the port closed and
// the process holding no more descriptors or threads than before it.
TEST_F(ReferenceClient, CreateDestroyCyclesLeaveNoDescriptorThreadOrPort) {
  std::vector<uint8_t> frame(320 * 240 * 4, 0x40);
  auto cycle = [&](int port) {
    setenv("CORVANE_SIGNALLING_PORT", std::to_string(port).c_str(), 1);
    void* client = lib_.create(&callbacks_);
    ASSERT_NE(client, nullptr);
    ops_of(client)->set_frame_size(320, 240);
    ASSERT_EQ(http_request(port, "POST", "/offer").status, 200);
    for (int i = 0; i < 10; ++i) {
      ops_of(client)->push_frame(frame.data(), 320, 240);
      usleep(20000);
    }
    // A viewer that gives up with its offer request open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const char request[] = "POST /offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    close(fd);
    ASSERT_EQ(http_request(port, "GET", "/stats").status, 200);
    lib_.destroy(client);
    EXPECT_TRUE(port_is_closed(port)) << "the signalling port outlives the client";
  };

  // GStreamer runs its streaming threads in GLib's shared pool, which keeps
  // idle threads for later tasks; told to keep none, the count settles to
  // what the process really holds.
  using SetMaxUnused = void (*)(int);
  auto set_max_unused =
      reinterpret_cast<SetMaxUnused>(dlsym(lib_.handle, "g_thread_pool_set_max_unused_threads"));
  ASSERT_NE(set_max_unused, nullptr);
  set_max_unused(0);

  // Closing and reopening the library between cycles, as the plugin does
  // per client.
  auto reopen = [&] {
    dlclose(lib_.handle);
    lib_ = open_library();
    ASSERT_NE(lib_.create, nullptr);
  };
  // The first cycle, and the first after a reopen, start whatever GLib and
  // GStreamer keep for the process from then on; that is the baseline.
  cycle(free_port());
  reopen();
  cycle(free_port());
  const int fds = settled_fds(1);
  const int baseline_threads = settled_threads(1);
  for (int i = 0; i < 3; ++i) {
    reopen();
    cycle(free_port());
    EXPECT_LE(settled_fds(fds), fds) << "cycle " << i;
    EXPECT_LE(settled_threads(baseline_threads), baseline_threads) << "cycle " << i;
  }
}

TEST(RowCopy, ReversesRowsAndKeepsEachRowIntact) {
  const struct {
    int32_t width;
    int32_t height;
  } sizes[] = {{1, 1}, {3, 2}, {5, 7}, {1280, 960}};
  for (const auto& s : sizes) {
    const size_t stride = static_cast<size_t>(s.width) * 4;
    std::vector<uint8_t> src(stride * s.height);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / stride);
    std::vector<uint8_t> dst(src.size(), 0);
    copy_rows_reversed(dst.data(), src.data(), s.width, s.height);
    for (int32_t row = 0; row < s.height; ++row) {
      ASSERT_EQ(0, memcmp(dst.data() + row * stride, src.data() + (s.height - 1 - row) * stride, stride))
          << s.width << "x" << s.height << " row " << row;
    }
  }
}

}  // namespace
