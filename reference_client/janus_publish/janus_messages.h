// The Janus REST API's messages as this client speaks them: requests built
// and replies read through json-glib. Pure functions, no I/O.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <string>

// A request's JSON text. transaction is the caller's; ids are Janus'.
gchar* janus_create_request(const char* transaction);
gchar* janus_attach_request(const char* transaction, const char* plugin);
// VideoRoom joinandconfigure as a publisher, the complete offer as JSEP.
gchar* janus_publish_request(const char* transaction, int64_t room, const char* display,
                             const char* offer_sdp);
gchar* janus_trickle_completed_request(const char* transaction);
gchar* janus_detach_request(const char* transaction);
gchar* janus_destroy_request(const char* transaction);

// What one reply or event says, as far as a publisher cares.
enum class JanusKind {
  kNotJson,    // the body does not parse, or is not a JSON object
  kMalformed,  // an object, but without the fields its kind needs
  kSuccess,    // "success": data.id (create, attach) or plugin data
  kAck,        // "ack": an asynchronous request was taken
  kError,      // "error": error.code, error.reason
  kEvent,      // "event": plugin data, perhaps a JSEP
  kKeepalive,  // "keepalive": the long poll ended without events
  kWebrtcUp,   // "webrtcup": the PeerConnection is up
  kHangup,     // "hangup": the PeerConnection is gone (reason)
  kDetached,   // "detached": the handle is gone
  kOther,      // media, slowlink, timeout, ...: nothing to act on
};

struct JanusReply {
  JanusKind kind = JanusKind::kNotJson;
  std::string janus;  // the "janus" field as sent
  std::string transaction;
  uint64_t sender = 0;     // the handle an event is about, 0 if none
  uint64_t id = 0;         // data.id of a success (session or handle id)
  int64_t error_code = 0;  // error.code, or the plugin's error_code
  std::string reason;      // error.reason, the plugin's error, a hangup's reason
  // Plugin data (VideoRoom): its "videoroom" field and the publisher id.
  std::string plugin_event;
  uint64_t publisher_id = 0;
  // The JSEP an event carried, if any.
  std::string jsep_type;
  std::string jsep_sdp;
  std::string problem;  // for kNotJson and kMalformed: what is wrong
};

// Reads one reply body. A long poll with maxev=1 returns one object; an
// array (maxev > 1) is read as its first element.
JanusReply janus_parse_reply(const char* body, size_t length);

// A short, printable excerpt of a body for log lines: at most max_chars,
// control and non-ASCII bytes as '.'.
std::string janus_body_excerpt(const char* body, size_t length, size_t max_chars);
