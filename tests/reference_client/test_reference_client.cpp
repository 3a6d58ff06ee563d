// The reference client library on its own: its contract with the plugin,
// its one-client rule, its settings, the signalling server and WHEP without
// a browser, the frame intake, and what a create/destroy cycle leaves
// behind (nothing).
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvane_webrtc_client.h"
#include "http_client.h"
#include "loopback.h"
#include "media/picture_sample.h"
#include "media/rate_budget.h"
#include "media/row_copy.h"
#include "scoped_env.h"
#include "viewer_offers.h"
#include "wait_until.h"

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

// The descriptor and thread counts once connections and threads on their
// way out have gone: at most ceiling, or what is left after two seconds.
int settled_fds(int ceiling) { return settle_at_most(open_fds, ceiling); }
int settled_threads(int ceiling) { return settle_at_most(threads, ceiling); }

const FrameSinkOps* ops_of(void* client) { return static_cast<CorvaneClientObject*>(client)->frame_sink_ops; }

int stat_value(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoi(json.c_str() + at + key.size() + 3);
}

std::string header_value(const HttpReply& reply, const std::string& name) {
  std::string lower = reply.headers;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  while (start < reply.headers.size() && reply.headers[start] == ' ') ++start;
  return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

const std::string kSdp = "Content-Type: application/sdp\r\n";

HttpReply post_offer(int port, const std::string& offer = viewer_offer()) {
  return http_request(port, "POST", "/whep", offer, "127.0.0.1", kSdp);
}

// The reply's body is one line: "STATUS Phrase: reason".
bool is_one_line_reason(const HttpReply& reply) {
  const std::string prefix = std::to_string(reply.status) + " ";
  const size_t colon = reply.body.find(": ");
  return reply.body.rfind(prefix, 0) == 0 && colon != std::string::npos &&
         colon + 2 < reply.body.size() - 1 && reply.body.find('\n') == reply.body.size() - 1;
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
    env_.set("CORVANE_SIGNALLING_PORT", "1");
  }
  void TearDown() override {
    if (lib_.handle != nullptr) dlclose(lib_.handle);
  }
  // A client listening on a port the kernel picked (another pick when that
  // one was taken before the client bound it); port_ names it.
  void* create(ClientCallbacks* callbacks) {
    void* client = nullptr;
    port_ = start_on_free_loopback_port([&](int port) {
      env_.set("CORVANE_SIGNALLING_PORT", std::to_string(port));
      client = lib_.create(callbacks);
      return client != nullptr;
    });
    return client;
  }
  // create() with these settings, which last only for the create.
  void* create_with(std::initializer_list<std::pair<const char*, std::string>> settings,
                    ClientCallbacks* callbacks) {
    ScopedEnv env(settings);
    return create(callbacks);
  }
  ScopedEnv env_;  // the port, for the whole test
  Library lib_;
  int port_ = 0;
  ClientCallbacks callbacks_ = {nullptr, on_connect, nullptr};
};

TEST_F(ReferenceClient, ObjectCarriesFrameTableAndOnlyOneLives) {
  void* client = create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const FrameSinkOps* ops = ops_of(client);
  ASSERT_NE(ops, nullptr);
  EXPECT_NE(ops->set_frame_size, nullptr);
  EXPECT_NE(ops->push_frame, nullptr);

  // The frame functions carry no context: a second client is refused.
  EXPECT_EQ(lib_.create(&callbacks_), nullptr);
  lib_.destroy(client);

  void* again = create(nullptr);
  ASSERT_NE(again, nullptr) << "a create after destroy must work";
  lib_.destroy(again);
  EXPECT_EQ(connects_reported, 0) << "no viewer ever connected";
}

TEST_F(ReferenceClient, SettingsOutOfRangeRefuseTheCreate) {
  const struct {
    const char* variable;
    const char* value;
  } cases[] = {
      {"CORVANE_SIGNALLING_PORT", "http"},
      {"CORVANE_SIGNALLING_PORT", "0"},
      {"CORVANE_SIGNALLING_PORT", "70000"},
      {"CORVANE_MAX_FPS", "0"},
      {"CORVANE_MAX_FPS", "12fps"},
      {"CORVANE_BITRATE_KBPS", "-5"},
      {"CORVANE_REQUEST_TIMEOUT_S", "0"},
      {"CORVANE_MAX_VIEWERS", "0"},
      {"CORVANE_MAX_VIEWERS", "65"},
      {"CORVANE_MAX_VIEWERS", "many"},
      // No interface of this host has it (198.18.0.0/15 is for tests).
      {"CORVANE_LISTEN_ADDRESS", "198.19.255.254"},
      {"CORVANE_LISTEN_ADDRESS", "localhost"},
      {"CORVANE_LISTEN_ADDRESS", "224.0.0.1"},
      // Every interface, without a token: refused before anything binds.
      {"CORVANE_LISTEN_ADDRESS", "0.0.0.0"},
      {"CORVANE_LISTEN_ADDRESS", "::"},
      {"CORVANE_WHEP_TOKEN", "two words"},
      {"CORVANE_WHEP_TOKEN", "=abc"},
      {"CORVANE_PUBLIC_HOST", "viewer.example/path"},
      {"CORVANE_STUN_URL", "http://127.0.0.1:3478"},
      {"CORVANE_STUN_URL", "stun://"},
      {"CORVANE_STUN_URL", "stun://user:pass@127.0.0.1:3478"},
      {"CORVANE_STUN_URL", "stun:127.0.0.1:3478"},
      {"CORVANE_TURN_URL", "turn://127.0.0.1:3478"},
      {"CORVANE_TURN_URL", "turn://user@127.0.0.1:3478"},
      {"CORVANE_TURN_URL", "turn://user:pass@127.0.0.1:3478/path"},
      {"CORVANE_TURN_URL", "turn://us%22er:pass@127.0.0.1:3478"},
      {"CORVANE_TURN_URL", "stun://user:pass@127.0.0.1:3478"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{c.variable, c.value}});
    testing::internal::CaptureStderr();
    void* client = lib_.create(&callbacks_);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(client, nullptr) << c.variable << "=" << c.value;
    // Refused for this setting, not for the port or anything else.
    EXPECT_NE(log.find(c.variable), std::string::npos) << c.variable << "=" << c.value << ": " << log;
    if (client != nullptr) lib_.destroy(client);
  }
  void* client = create(&callbacks_);
  EXPECT_NE(client, nullptr) << "valid settings after the bad ones";
  lib_.destroy(client);
}

TEST_F(ReferenceClient, TakenPortRefusesTheCreateAndLeavesNoThread) {
  // Warm GStreamer up first, so its one-time threads are not counted.
  lib_.destroy(create(nullptr));
  int port = 0;
  const int fd = bound_loopback_socket(&port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(listen(fd, 1), 0);
  env_.set("CORVANE_SIGNALLING_PORT", std::to_string(port));

  const int before = threads();
  EXPECT_EQ(lib_.create(&callbacks_), nullptr);
  EXPECT_LE(settled_threads(before), before);
  close(fd);
}

TEST_F(ReferenceClient, ServesPageStatsAndFavicon) {
  void* client = create(&callbacks_);
  ASSERT_NE(client, nullptr);
  ops_of(client)->set_frame_size(640, 480);

  HttpReply page = http_request(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("RTCPeerConnection"), std::string::npos);
  EXPECT_NE(page.body.find("/whep"), std::string::npos);
  // Browsers ask for it by themselves: answered, and not a bad request.
  EXPECT_EQ(http_request(port_, "GET", "/favicon.ico").status, 204);

  HttpReply stats = http_request(port_, "GET", "/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stat_value(stats.body, "frame_width"), 640);
  EXPECT_EQ(stat_value(stats.body, "frame_height"), 480);
  EXPECT_EQ(stat_value(stats.body, "viewers"), 0);
  EXPECT_EQ(stat_value(stats.body, "viewers_total"), 0);
  EXPECT_EQ(stat_value(stats.body, "max_viewers"), 8);
  EXPECT_EQ(stat_value(stats.body, "bad_requests"), 0);
  EXPECT_NE(stats.body.find("\"viewer_list\":[]"), std::string::npos) << stats.body;
  lib_.destroy(client);
}

// Every request a WHEP viewer (or something posing as one) can make, with
// its status and one-line reason; none of them disturbs the viewers. This
// is the signalling's status table: it needs no browser, so every build
// that has the client runs it (the browser test only repeats some rows
// against a live stream).
TEST_F(ReferenceClient, WhepRequestsGetTheirStatusAndReason) {
  void* client = create_with({{"CORVANE_MAX_VIEWERS", "2"}}, &callbacks_);
  ASSERT_NE(client, nullptr);

  // Two viewers join: each gets 201, its own Location and a complete,
  // loopback-only answer that names the stream's ssrc and the
  // transport-wide extension under the viewer's ID (the second with an
  // audio section, its own payload type for VP8 and its own ID).
  std::vector<std::string> locations;
  for (int i = 0; i < 2; ++i) {
    const int pt = i == 0 ? 96 : 120;
    const int twcc = i == 0 ? 3 : 11;
    const HttpReply joined =
        post_offer(port_, viewer_offer(OfferShape{.vp8_payload = pt, .audio_too = i == 1, .twcc_id = twcc}));
    ASSERT_EQ(joined.status, 201) << joined.body;
    EXPECT_EQ(header_value(joined, "Content-Type"), "application/sdp");
    const std::string location = header_value(joined, "Location");
    EXPECT_EQ(location.rfind("/whep/", 0), 0u) << location;
    locations.push_back(location);
    EXPECT_NE(joined.body.find("a=sendonly"), std::string::npos);
    EXPECT_NE(joined.body.find("a=rtpmap:" + std::to_string(pt) + " VP8/90000"), std::string::npos)
        << joined.body;
    EXPECT_NE(joined.body.find("a=end-of-candidates"), std::string::npos);
    EXPECT_NE(joined.body.find("a=ssrc:"), std::string::npos);
    EXPECT_NE(
        joined.body.find("a=extmap:" + std::to_string(twcc) +
                         " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"),
        std::string::npos)
        << joined.body;
    EXPECT_NE(joined.body.find("a=rtcp-fb:" + std::to_string(pt) + " transport-cc\r\n"), std::string::npos)
        << joined.body;
    EXPECT_EQ(joined.body.find("192.0.2.2"), std::string::npos) << "the offer's candidates are not echoed";
    int candidates = 0;
    for (size_t at = joined.body.find("a=candidate:"); at != std::string::npos;
         at = joined.body.find("a=candidate:", at + 1)) {
      const std::string line = joined.body.substr(at, joined.body.find("\r\n", at) - at);
      EXPECT_NE(line.find(" UDP "), std::string::npos) << line;
      EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
      ++candidates;
    }
    EXPECT_GE(candidates, 1);
  }
  EXPECT_NE(locations[0], locations[1]);
  const std::string live = locations[0];
  const std::string other_origin = "Origin: http://evil.example\r\n";
  const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";

  const struct {
    const char* what;
    const char* method;
    std::string path;
    std::string body;
    std::string headers;
    int status;
    const char* header;  // a header the reply must carry, and its value
    const char* value;
  } cases[] = {
      {"wrong content type", "POST", "/whep", viewer_offer(), "Content-Type: text/plain\r\n", 415, nullptr,
       nullptr},
      {"no content type", "POST", "/whep", viewer_offer(), "", 415, nullptr, nullptr},
      {"not SDP", "POST", "/whep", "hello", kSdp, 400, nullptr, nullptr},
      {"empty offer", "POST", "/whep", "", kSdp, 400, nullptr, nullptr},
      {"no video m-line", "POST", "/whep", viewer_offer(OfferShape{.video = false}), kSdp, 400, nullptr,
       nullptr},
      {"no ICE credentials", "POST", "/whep", viewer_offer(OfferShape{.credentials = false}), kSdp, 400,
       nullptr, nullptr},
      {"a viewer that sends only", "POST", "/whep", viewer_offer(OfferShape{.direction = "sendonly"}), kSdp,
       400, nullptr, nullptr},
      {"no VP8", "POST", "/whep", viewer_offer(OfferShape{.vp8 = false}), kSdp, 406, nullptr, nullptr},
      {"a third viewer over the limit of two", "POST", "/whep", viewer_offer(), kSdp, 503, "Retry-After",
       "5"},
      {"oversized offer", "POST", "/whep", viewer_offer() + "a=x-pad:" + std::string(100000, 'y') + "\r\n",
       kSdp, 413, nullptr, nullptr},
      {"unknown id", "DELETE", "/whep/no-such-viewer", "", "", 404, nullptr, nullptr},
      {"a path below an id", "DELETE", live + "/more", "", "", 404, nullptr, nullptr},
      {"trickle ICE", "PATCH", live, "a=candidate:1 1 udp 1 127.0.0.1 9 typ host", "", 405, "Allow",
       "DELETE, OPTIONS"},
      {"PATCH on the endpoint", "PATCH", "/whep", "", "", 405, "Allow", "POST, OPTIONS"},
      {"GET on the endpoint", "GET", "/whep", "", "", 405, "Allow", "POST, OPTIONS"},
      {"POST on a viewer", "POST", live, viewer_offer(), kSdp, 405, "Allow", "DELETE, OPTIONS"},
      {"preflight from another origin", "OPTIONS", "/whep", "", other_origin, 403, nullptr, nullptr},
      {"an offer from another origin", "POST", "/whep", viewer_offer(), kSdp + other_origin, 403, nullptr,
       nullptr},
      {"POST on the stats endpoint", "POST", "/stats", "x", "", 405, "Allow", "GET, HEAD"},
      {"DELETE on the viewer page", "DELETE", "/", "", "", 405, "Allow", "GET, HEAD"},
      {"an unknown path", "GET", "/no-such-page", "", "", 404, nullptr, nullptr},
      {"the old offer endpoint", "POST", "/offer", "", "", 404, nullptr, nullptr},
      {"the old answer endpoint", "POST", "/answer?session=1", viewer_offer(), kSdp, 404, nullptr, nullptr},
      {"preflight from our own page", "OPTIONS", "/whep", "", own_origin, 204, "Access-Control-Allow-Methods",
       "POST, OPTIONS"},
      {"preflight of a viewer", "OPTIONS", live, "", "", 204, "Allow", "DELETE, OPTIONS"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http_request(port_, c.method, c.path, c.body, "127.0.0.1", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status >= 400) {
      EXPECT_TRUE(is_one_line_reason(reply)) << c.what << ": \"" << reply.body << "\"";
    }
    if (c.header != nullptr) {
      EXPECT_EQ(header_value(reply, c.header), c.value) << c.what;
    }
  }
  EXPECT_EQ(header_value(http_request(port_, "OPTIONS", "/whep"), "Accept-Post"), "application/sdp");

  HttpReply stats = http_request(port_, "GET", "/stats");
  EXPECT_EQ(stat_value(stats.body, "viewers"), 2) << "no refusal touched the viewers: " << stats.body;
  EXPECT_EQ(stat_value(stats.body, "viewers_total"), 2);
  for (const std::string& location : locations) {
    EXPECT_NE(stats.body.find("\"id\":\"" + location.substr(6) + "\""), std::string::npos) << stats.body;
  }

  // Leaving: 200, the place is free for the next viewer, and the id is gone.
  const HttpReply left = http_request(port_, "DELETE", live);
  EXPECT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(http_request(port_, "DELETE", live).status, 404);
  stats = http_request(port_, "GET", "/stats");
  EXPECT_EQ(stat_value(stats.body, "viewers"), 1);
  EXPECT_EQ(stats.body.find(live.substr(6)), std::string::npos);
  // Media types are case-insensitive.
  EXPECT_EQ(
      http_request(port_, "POST", "/whep", viewer_offer(), "127.0.0.1", "Content-Type: Application/SDP\r\n")
          .status,
      201)
      << "the place a viewer left is free again, for an offer of type Application/SDP";
  lib_.destroy(client);
}

// Loopback is reachable from any web page open in the user's browser, and
// under any name by DNS rebinding: only this server's own name and origin
// are served.
TEST_F(ReferenceClient, RequestsFromOtherOriginsOrNamesAreRefused) {
  void* client = create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const std::string port = std::to_string(port_);
  const struct {
    const char* method;
    const char* path;
    std::string host;
    std::string extra;
    int status;
  } cases[] = {
      {"POST", "/whep", "127.0.0.1:" + port, "Origin: http://evil.example\r\n", 403},
      {"POST", "/whep", "127.0.0.1:" + port, "Origin: http://127.0.0.1:1\r\n", 403},
      {"POST", "/whep", "rebound.example:" + port, "", 403},
      {"OPTIONS", "/whep", "127.0.0.1:" + port, "Origin: http://localhost.evil.example:" + port + "\r\n",
       403},
      {"GET", "/stats", "rebound.example:" + port, "", 403},
      {"GET", "/", "127.0.0.1:1", "", 403},
      // This server's name with more after it.
      {"POST", "/whep", "127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port + ".evil.example\r\n", 403},
      {"POST", "/whep", "127.0.0.1:" + port, "Origin: http://127.0.0.1:" + port + "0\r\n", 403},
      {"POST", "/whep", "127.0.0.1:" + port, "Origin: http://localhost:" + port + "@evil.example\r\n", 403},
      {"GET", "/stats", "127.0.0.1.evil.example:" + port, "", 403},
      {"GET", "/stats", "127.0.0.1.evil.example", "", 403},
      {"GET", "/stats", "localhost.evil.example:" + port, "", 403},
      {"GET", "/stats", "localhost:" + port, "Origin: http://localhost:" + port + "\r\n", 200},
      {"GET", "/", "127.0.0.1:" + port, "", 200},
      {"GET", "/", "127.0.0.1", "", 200},
  };
  for (const auto& c : cases) {
    const HttpReply reply = http_request(port_, c.method, c.path, "", c.host, c.extra);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " Host: " << c.host << " " << c.extra;
  }
  const HttpReply stats = http_request(port_, "GET", "/stats");
  EXPECT_EQ(stat_value(stats.body, "sessions_started"), 0) << "no refused request started a session";
  lib_.destroy(client);
}

// With CORVANE_WHEP_TOKEN, offers, leaving and trickling need the token:
// 401 without it or with a wrong one, 429 once an address has failed ten
// times in a minute (whoever it is then). The ICE servers come as Link
// headers with the answer and with an OPTIONS that carries the token.
TEST_F(ReferenceClient, WhepTokenGuardsTheViewersAndSlowsGuessing) {
  testing::internal::CaptureStderr();
  void* client = create_with({{"CORVANE_WHEP_TOKEN", "s3cret-Token_1"},
                              {"CORVANE_STUN_URL", "stun://127.0.0.1:1"},
                              {"CORVANE_PUBLIC_HOST", "viewer.example"}},
                             &callbacks_);
  if (client == nullptr) FAIL() << testing::internal::GetCapturedStderr();
  const std::string right = "Authorization: Bearer s3cret-Token_1\r\n";
  const std::string link = "<stun:127.0.0.1:1>; rel=\"ice-server\"";

  const HttpReply joined = http_request(port_, "POST", "/whep", viewer_offer(), "127.0.0.1", kSdp + right);
  ASSERT_EQ(joined.status, 201) << joined.body;
  EXPECT_EQ(header_value(joined, "Link"), link);
  const std::string live = header_value(joined, "Location");
  EXPECT_EQ(header_value(http_request(port_, "OPTIONS", "/whep", "", "127.0.0.1", right), "Link"), link);
  EXPECT_EQ(header_value(http_request(port_, "OPTIONS", "/whep"), "Link"), "") << "no token, no ICE servers";
  EXPECT_EQ(http_request(port_, "GET", "/", "", "viewer.example").status, 200) << "the public name is ours";

  const struct {
    const char* what;
    const char* method;
    std::string path;
    std::string headers;
  } failures[] = {
      {"an offer without the token", "POST", "/whep", kSdp},
      {"an offer with a wrong token", "POST", "/whep", kSdp + "Authorization: Bearer s3cret-Token_2\r\n"},
      {"a token one character short", "POST", "/whep", kSdp + "Authorization: Bearer s3cret-Token_\r\n"},
      {"Basic instead of Bearer", "POST", "/whep", kSdp + "Authorization: Basic czNjcmV0LVRva2VuXzE=\r\n"},
      {"leaving without the token", "DELETE", live, ""},
      {"trickling without the token", "PATCH", live, ""},
  };
  int failed = 0;
  for (const auto& c : failures) {
    const HttpReply reply = http_request(port_, c.method, c.path, viewer_offer(), "127.0.0.1", c.headers);
    EXPECT_EQ(reply.status, 401) << c.what << ": " << reply.body;
    EXPECT_EQ(header_value(reply, "WWW-Authenticate"), "Bearer") << c.what;
    EXPECT_TRUE(is_one_line_reason(reply)) << c.what << ": \"" << reply.body << "\"";
    ++failed;
  }
  EXPECT_EQ(http_request(port_, "PATCH", live, "", "127.0.0.1", right).status, 405)
      << "with the token, PATCH is what it was: not offered";
  while (failed < 10) {
    EXPECT_EQ(post_offer(port_).status, 401);
    ++failed;
  }
  const HttpReply slowed = http_request(port_, "POST", "/whep", viewer_offer(), "127.0.0.1", kSdp + right);
  EXPECT_EQ(slowed.status, 429) << "the 11th request within a minute: " << slowed.body;
  EXPECT_TRUE(is_one_line_reason(slowed)) << slowed.body;
  const int retry = atoi(header_value(slowed, "Retry-After").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_EQ(http_request(port_, "DELETE", live, "", "127.0.0.1", right).status, 429);
  EXPECT_EQ(http_request(port_, "GET", "/stats").status, 200) << "only WHEP is slowed";
  lib_.destroy(client);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the token is never logged: " << log;
}

TEST_F(ReferenceClient, FrameCallsWithBadArgumentsOrNoClientAreHarmless) {
  void* client = create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const FrameSinkOps* ops = ops_of(client);
  ASSERT_EQ(post_offer(port_).status, 201);  // a viewer: frames are taken
  std::vector<uint8_t> frame(64 * 48 * 4, 0x80);
  const struct {
    const uint8_t* rgba;
    int32_t width;
    int32_t height;
  } cases[] = {{nullptr, 64, 48},
               {frame.data(), 0, 48},
               {frame.data(), 64, -1},
               {frame.data(), 1 << 20, 1 << 20},
               {frame.data(), 64, 48}};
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

// The intake takes a frame only while someone watches, and only when its
// picture is new: the capture loop hands the same picture over many times.
TEST_F(ReferenceClient, FramesAreTakenWhileWatchedAndWhenThePictureIsNew) {
  void* client = create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const FrameSinkOps* ops = ops_of(client);
  ops->set_frame_size(64, 48);
  std::vector<uint8_t> a(64 * 48 * 4, 0x10);
  std::vector<uint8_t> b = a;
  b[16 * 64 * 4 + 8] = 0x99;  // one pixel of a sampled row in the middle
  auto accepted = [&] { return stat_value(http_request(port_, "GET", "/stats").body, "frames_accepted"); };
  // Pushes picture until the intake has taken `want` frames in all, or a
  // few seconds have passed; returns what it has taken.
  auto push_until = [&](const std::vector<uint8_t>& picture, int want) {
    int taken = accepted();
    for (int i = 0; i < 200 && taken < want; ++i) {
      ops->push_frame(picture.data(), 64, 48);
      usleep(10000);
      if (i % 10 == 9) taken = accepted();
    }
    return accepted();
  };

  for (int i = 0; i < 5; ++i) ops->push_frame((i % 2 ? a : b).data(), 64, 48);
  EXPECT_EQ(accepted(), 0) << "nobody watches: nothing is taken";
  const HttpReply joined = post_offer(port_);
  ASSERT_EQ(joined.status, 201);
  EXPECT_EQ(push_until(a, 1), 1);
  for (int i = 0; i < 20; ++i) ops->push_frame(a.data(), 64, 48);
  EXPECT_EQ(accepted(), 1) << "a repeated picture is not taken again at once";
  EXPECT_EQ(push_until(b, 2), 2) << "a changed picture is taken";
  EXPECT_EQ(push_until(b, 3), 3) << "an unchanged picture is still sent about once a second";
  ASSERT_EQ(http_request(port_, "DELETE", header_value(joined, "Location")).status, 200);
  EXPECT_TRUE(
      wait_until([&] { return stat_value(http_request(port_, "GET", "/stats").body, "viewers") == 0; },
                 std::chrono::seconds(5)));
  // New pictures, each one after the rate would allow it.
  for (int i = 0; i < 10; ++i) {
    ops->push_frame((i % 2 ? a : b).data(), 64, 48);
    usleep(50000);
  }
  EXPECT_EQ(accepted(), 3) << "the last viewer left: nothing is taken";
  EXPECT_GE(stat_value(http_request(port_, "GET", "/stats").body, "frames_received"), 5 + 1 + 20 + 10)
      << "every call is counted, taken or not";
  lib_.destroy(client);
}

// A client that stalls, before or during its request, loses its connection
// after the deadline; the others are served meanwhile.
TEST_F(ReferenceClient, StalledRequestsLoseTheirConnectionAtTheDeadline) {
  void* client = create_with({{"CORVANE_REQUEST_TIMEOUT_S", "1"}}, &callbacks_);
  ASSERT_NE(client, nullptr);
  const struct {
    const char* what;
    const char* sent;
  } stalls[] = {
      {"connected, silent", ""},
      {"half a request line", "POST /wh"},
      {"headers never ended", "POST /whep HTTP/1.1\r\nHost: x\r\nContent-Le"},
      {"body short of its length", "POST /whep HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\nv=0"},
  };
  std::vector<int> fds;
  for (const auto& stall : stalls) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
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
  auto cycle = [&] {
    void* client = create(&callbacks_);
    ASSERT_NE(client, nullptr);
    const int port = port_;
    ops_of(client)->set_frame_size(320, 240);
    ASSERT_EQ(post_offer(port).status, 201);
    for (int i = 0; i < 10; ++i) {
      ops_of(client)->push_frame(frame.data(), 320, 240);
      usleep(20000);
    }
    // A viewer that gives up with its request open.
    const int fd = connect_loopback(port);
    const std::string offer = viewer_offer();
    const std::string request =
        "POST /whep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n"
        "Content-Length: " +
        std::to_string(offer.size()) + "\r\n\r\n" + offer;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    close(fd);
    ASSERT_EQ(http_request(port, "GET", "/stats").status, 200);
    lib_.destroy(client);
    EXPECT_FALSE(loopback_port_listens(port)) << "the signalling port outlives the client";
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
  cycle();
  reopen();
  cycle();
  const int fds = settled_fds(1);
  const int baseline_threads = settled_threads(1);
  for (int i = 0; i < 3; ++i) {
    reopen();
    cycle();
    EXPECT_LE(settled_fds(fds), fds) << "cycle " << i;
    EXPECT_LE(settled_threads(baseline_threads), baseline_threads) << "cycle " << i;
  }
}

// New pictures much faster than CORVANE_MAX_FPS: the intake takes them at
// that rate, however fast they come.
TEST_F(ReferenceClient, NewPicturesFasterThanTheLimitAreTakenAtTheLimit) {
  void* client = create_with({{"CORVANE_MAX_FPS", "10"}}, &callbacks_);
  ASSERT_NE(client, nullptr);
  const FrameSinkOps* ops = ops_of(client);
  ops->set_frame_size(64, 48);
  ASSERT_EQ(post_offer(port_).status, 201);
  auto accepted = [&] { return stat_value(http_request(port_, "GET", "/stats").body, "frames_accepted"); };
  std::vector<uint8_t> picture(64 * 48 * 4, 0);
  uint8_t n = 0;
  // Until the viewer's branch takes frames at all.
  ASSERT_TRUE(wait_until(
      [&] {
        std::fill(picture.begin(), picture.end(), ++n);
        ops->push_frame(picture.data(), 64, 48);
        return accepted() > 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5)));
  const int before = accepted();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    std::fill(picture.begin(), picture.end(), ++n);
    ops->push_frame(picture.data(), 64, 48);
    usleep(5000);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int taken = accepted() - before;
  // Each 100 ms allows one frame, and a bucket of one and a half more; a
  // loaded machine may push less often, never more.
  EXPECT_LE(taken, static_cast<int>(10 * seconds + 2)) << "in " << seconds << " s";
  EXPECT_GE(taken, static_cast<int>(10 * seconds / 3)) << "in " << seconds << " s";
  lib_.destroy(client);
}

// A chunked body declares no length: the limit is checked as it arrives,
// and a body of exactly the limit is still read and answered.
TEST_F(ReferenceClient, ChunkedBodiesAreJudgedAgainstTheLimitByTheirSize) {
  void* client = create(&callbacks_);
  ASSERT_NE(client, nullptr);
  const auto chunked_post = [&](size_t size) {
    const int fd = connect_loopback(port_);
    timeval timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request =
        "POST /whep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t left = size; left > 0;) {
      const size_t chunk = std::min<size_t>(left, 4096);
      char line[32];
      snprintf(line, sizeof(line), "%zx\r\n", chunk);
      request += line + std::string(chunk, 'x') + "\r\n";
      left -= chunk;
    }
    request += "0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
      raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    return raw.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(raw.c_str() + 9) : 0;
  };
  EXPECT_EQ(chunked_post(64 * 1024), 400) << "read to its end, and found not to be SDP";
  const int over = chunked_post(64 * 1024 + 1);
  EXPECT_TRUE(over == 413 || over == 0) << over;
  lib_.destroy(client);
}

// Offers posted while the client is destroyed are answered 503 or find the
// port closed; none starts a viewer that outlives the client (the ASan
// build reports what is left; here, threads and descriptors).
TEST_F(ReferenceClient, OffersDuringDestroyStartNothingThatOutlivesIt) {
  using SetMaxUnused = void (*)(int);
  auto set_max_unused =
      reinterpret_cast<SetMaxUnused>(dlsym(lib_.handle, "g_thread_pool_set_max_unused_threads"));
  ASSERT_NE(set_max_unused, nullptr);
  set_max_unused(0);
  void* client = nullptr;
  int fds = 0;
  int baseline_threads = 0;
  {
    ScopedEnv env({{"CORVANE_MAX_VIEWERS", "64"}});
    // A first cycle starts what GLib and GStreamer keep for the process.
    lib_.destroy(create(nullptr));
    fds = settled_fds(1);
    baseline_threads = settled_threads(1);
    client = create(&callbacks_);
  }
  ASSERT_NE(client, nullptr);
  const int port = port_;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i) {
    posters.emplace_back([&] {
      while (!stop.load()) {
        const int status = post_offer(port).status;
        if (status == 201) answered.fetch_add(1);
        if (status != 201 && status != 503 && status != 0) unexpected.fetch_add(1);
      }
    });
  }
  EXPECT_TRUE(wait_until([&] { return answered.load() >= 6; }, std::chrono::seconds(20)));
  lib_.destroy(client);
  // Offers go on meeting the closed port for a while.
  const int at_destroy = answered.load();
  stop.store(true);
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(answered.load(), at_destroy) << "an offer was answered after destroy returned";
  EXPECT_FALSE(loopback_port_listens(port));
  EXPECT_LE(settled_fds(fds), fds);
  EXPECT_LE(settled_threads(baseline_threads), baseline_threads);
}

// Which changes make a picture new: one in a sampled row (every
// kSampleStride-th, and the last) does; one between them is missed until
// the periodic repeat.
TEST(PictureSample, AChangeInASampledRowMakesThePictureNew) {
  constexpr int32_t kWidth = 64;
  constexpr int32_t kHeight = 48;
  const std::vector<uint8_t> base(kWidth * kHeight * 4, 0x10);
  PictureSample sample;
  picture_keep(&sample, base.data(), kWidth, kHeight);
  EXPECT_FALSE(picture_differs(sample, base.data(), kWidth, kHeight));
  const struct {
    int32_t row;
    int32_t column;
    bool differs;
  } cases[] = {{0, 0, true},           {kSampleStride, 5, true}, {2 * kSampleStride, kWidth - 1, true},
               {kHeight - 1, 9, true}, {20, 3, false},           {kHeight - 2, 3, false}};
  for (const auto& c : cases) {
    std::vector<uint8_t> changed = base;
    changed[(static_cast<size_t>(c.row) * kWidth + c.column) * 4 + 1] ^= 0xff;
    EXPECT_EQ(picture_differs(sample, changed.data(), kWidth, kHeight), c.differs) << "row " << c.row;
  }
  EXPECT_TRUE(picture_differs(sample, base.data(), kWidth, kHeight - 1)) << "another size";
  picture_forget(&sample);
  EXPECT_TRUE(picture_differs(sample, base.data(), kWidth, kHeight)) << "nothing kept";
}

// The rate limit with synthetic times (microseconds) at 10 fps.
TEST(RateBudget, SpendsOneFramePerPeriodAndForgivesALateOne) {
  const struct {
    const char* what;
    std::vector<int64_t> at_us;
    std::vector<bool> taken;
  } cases[] = {
      {"on time", {1000000, 1100000, 1200000}, {true, true, true}},
      {"too soon", {1000000, 1100000, 1120000, 1200000}, {true, true, false, true}},
      {"late, then the next on time", {1000000, 1150000, 1200000}, {true, true, true}},
      {"a long pause saves no more than the bucket",
       {1000000, 9000000, 9000001, 9000002},
       {true, true, false, false}},
  };
  for (const auto& c : cases) {
    RateBudget budget;
    for (size_t i = 0; i < c.at_us.size(); ++i) {
      EXPECT_EQ(rate_budget_take(&budget, 10, c.at_us[i]), c.taken[i]) << c.what << ", call " << i;
    }
  }
  // Every 5 ms for 2 s: one frame per 100 ms, and the bucket's first one.
  RateBudget budget;
  int taken = 0;
  for (int64_t t = 1000000; t < 3000000; t += 5000) taken += rate_budget_take(&budget, 10, t) ? 1 : 0;
  EXPECT_GE(taken, 20);
  EXPECT_LE(taken, 22);
}

TEST(RowCopy, ReversesRowsAndKeepsEachRowIntact) {
  const struct {
    int32_t width;
    int32_t height;
    size_t dst_offset;  // bytes: a destination off the vector unit's alignment
  } sizes[] = {{1, 1, 0}, {3, 2, 0}, {5, 7, 0}, {33, 5, 4}, {37, 3, 12}, {1280, 960, 0}, {1280, 4, 8}};
  for (const auto& s : sizes) {
    const size_t stride = static_cast<size_t>(s.width) * 4;
    std::vector<uint8_t> src(stride * s.height);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / stride);
    std::vector<uint8_t> dst_area(src.size() + s.dst_offset + 1, 0xee);
    uint8_t* dst = dst_area.data() + s.dst_offset;
    copy_rows_reversed(dst, src.data(), s.width, s.height);
    for (int32_t row = 0; row < s.height; ++row) {
      ASSERT_EQ(0, memcmp(dst + row * stride, src.data() + (s.height - 1 - row) * stride, stride))
          << s.width << "x" << s.height << "+" << s.dst_offset << " row " << row;
    }
    for (size_t i = 0; i < s.dst_offset; ++i)
      ASSERT_EQ(0xee, dst_area[i]) << "written before the destination";
    ASSERT_EQ(0xee, dst_area.back()) << "written past the destination";
  }
}

}  // namespace
