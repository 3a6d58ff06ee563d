/*
 * Decides whether a WHEP request carries the configured bearer token, and limits how often one
 * remote address may fail. The early screen asks whep_needs_token first and then
 * whep_token_accepted, which looks at the address's recent failures before it looks at the token
 * and has already set the reply when it returns false. The failures are kept in
 * client->auth_failures as monotonic times per address, appended in order, so front() is the
 * oldest and back() the newest.
 */
#include "http/whep_auth.h"

#include <string.h>

#include <algorithm>

#include "http/routes.h"

namespace {

// libsoup names no 429 (RFC 6585).
constexpr guint kStatusTooManyRequests = 429;
constexpr int64_t kFailureWindowUs = 60 * G_USEC_PER_SEC;
// Addresses whose failures are remembered at once: past this the oldest
// are forgotten, so that a flood of addresses costs bounded memory.
constexpr size_t kMostRemembered = 4096;

// Compared as SHA-256 digests, byte by byte without an early end: the
// time taken tells nothing of how much of the token was right, nor of its
// length.
bool same_token(const char* given, const std::string& token) {
  guint8 a[32];
  guint8 b[32];
  gsize a_length = sizeof a;
  gsize b_length = sizeof b;
  g_autoptr(GChecksum) first = g_checksum_new(G_CHECKSUM_SHA256);
  g_autoptr(GChecksum) second = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(first, reinterpret_cast<const guchar*>(given), static_cast<gssize>(strlen(given)));
  g_checksum_update(second, reinterpret_cast<const guchar*>(token.data()), static_cast<gssize>(token.size()));
  g_checksum_get_digest(first, a, &a_length);
  g_checksum_get_digest(second, b, &b_length);
  guint8 difference = 0;
  for (size_t i = 0; i < sizeof a; ++i) difference |= static_cast<guint8>(a[i] ^ b[i]);
  return difference == 0;
}

// The token of an "Authorization: Bearer <token>" header, or null.
const char* bearer_token(SoupServerMessage* msg) {
  const char* value =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  // The scheme matches in any letter case, and the 7 includes the space after it. The result
  // points into the message's own header, so it must not outlive that.
  if (value == nullptr || g_ascii_strncasecmp(value, "Bearer ", 7) != 0) return nullptr;
  value += 7;
  while (*value == ' ') ++value;
  return value;
}

// Requests without a known address share the "?" entry, and with it one failure count.
std::string remote_address(SoupServerMessage* msg) {
  const char* host = soup_server_message_get_remote_host(msg);
  return host != nullptr ? host : "?";
}

// The failures of address within the last minute, older ones dropped.
std::vector<int64_t>* recent_failures(ReferenceClient* client, const std::string& address, int64_t now) {
  auto found = client->auth_failures.find(address);
  if (found == client->auth_failures.end()) return nullptr;
  std::vector<int64_t>& times = found->second;
  times.erase(
      std::remove_if(times.begin(), times.end(), [now](int64_t t) { return now - t >= kFailureWindowUs; }),
      times.end());
  // An emptied entry is erased, so a non-null result holds at least one time and front() is valid
  // on it.
  if (times.empty()) {
    client->auth_failures.erase(found);
    return nullptr;
  }
  return &times;
}

void remember_failure(ReferenceClient* client, const std::string& address, int64_t now) {
  // Only a new address makes the map grow, so only then is room made. An entry goes first when
  // even its newest failure has left the window.
  if (client->auth_failures.size() >= kMostRemembered && client->auth_failures.count(address) == 0) {
    for (auto i = client->auth_failures.begin(); i != client->auth_failures.end();) {
      i = i->second.back() + kFailureWindowUs <= now ? client->auth_failures.erase(i) : std::next(i);
    }
    if (client->auth_failures.size() >= kMostRemembered)
      client->auth_failures.erase(client->auth_failures.begin());
  }
  client->auth_failures[address].push_back(now);
}

}  // namespace

bool whep_needs_token(const ReferenceClient* client, SoupServerMessage* msg, const char* path) {
  if (client->network.token.empty()) return false;
  if (strcmp(path, "/whep") != 0 && !g_str_has_prefix(path, "/whep/")) return false;
  // OPTIONS is left out because a browser's preflight carries no Authorization header. PATCH is in
  // no Allow list: without the token it is refused here, with it the screen answers 405.
  return method_is(msg, "POST") || method_is(msg, "DELETE") || method_is(msg, "PATCH");
}

// Only tests the token: unlike whep_token_accepted it neither remembers a failure nor replies.
bool whep_token_present(const ReferenceClient* client, SoupServerMessage* msg) {
  if (client->network.token.empty()) return true;
  const char* given = bearer_token(msg);
  return given != nullptr && same_token(given, client->network.token);
}

bool whep_token_accepted(ReferenceClient* client, SoupServerMessage* msg) {
  const std::string address = remote_address(msg);
  const int64_t now = g_get_monotonic_time();
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  const std::vector<int64_t>* failures = recent_failures(client, address, now);
  // At the limit even the right token is refused. This refusal is not remembered, so retrying does
  // not lengthen the wait.
  if (failures != nullptr && static_cast<int>(failures->size()) >= kMostAuthFailures) {
    // The count drops when the oldest failure expires. Rounding up keeps a client from returning
    // too early: a failure 20.5 s old leaves 39.5 s, sent as 40.
    const int64_t wait_us = failures->front() + kFailureWindowUs - now;
    g_autofree gchar* seconds =
        g_strdup_printf("%" G_GINT64_FORMAT, (wait_us + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC);
    refuse(client, msg, kStatusTooManyRequests, "too many requests without the right token; wait");
    soup_message_headers_replace(headers, "Retry-After", seconds);
    return false;
  }
  const char* given = bearer_token(msg);
  if (given != nullptr && same_token(given, client->network.token)) return true;
  // A missing token counts as a failure just as a wrong one does.
  remember_failure(client, address, now);
  refuse(client, msg, SOUP_STATUS_UNAUTHORIZED,
         given == nullptr ? "this stream needs Authorization: Bearer and its token (the viewer URL's #token=)"
                          : "the token is wrong");
  soup_message_headers_replace(headers, "WWW-Authenticate", "Bearer");
  return false;
}
