// Publishing the stream into a Janus VideoRoom over Janus' REST API:
// create a session, attach the VideoRoom plugin, joinandconfigure as a
// publisher with the complete offer, signal the end of candidates, apply
// the answer from the event. A long poll on the session keeps it alive and
// brings the events. Janus going away (stopped, restarted, the session
// dropped) is an ordinary event: the branch goes, and publishing starts
// over after 1 s, 2 s, 4 s, ... at most 10 s. Lives on the control thread.
#pragma once

#include <gst/gst.h>
#include <stdint.h>

#include <string>

struct JanusPublisher;
struct MediaPath;
struct RateControl;

struct JanusSettings {
  std::string url;          // e.g. http://127.0.0.1:8088/janus
  int64_t room = 0;         // the VideoRoom room
  std::string ice_address;  // the publisher's local ICE address
  std::string display;      // the publisher's name in the room
  std::string stun_server;  // webrtcbin's stun-server and turn-server
  std::string turn_server;  // (CORVANE_STUN_URL, CORVANE_TURN_URL), or empty
};

// Starts publishing on the caller's thread-default context (the control
// thread's), as a branch of media.
JanusPublisher* janus_publisher_start(const JanusSettings& settings, MediaPath* media, RateControl* rate);

// Leaves Janus: the branch goes, the handle is detached and the session
// destroyed, all within a bounded time (a Janus that never answers costs
// at most kJanusLeaveBudgetMs). done(data) runs on the control thread
// when it is over; the publisher is freed by then.
constexpr unsigned kJanusLeaveBudgetMs = 1000;
void janus_publisher_stop(JanusPublisher* publisher, void (*done)(gpointer), gpointer data);

// An error message of the pipeline from inside the publisher's webrtcbin
// ends this try (logged, published again after the backoff). False when
// source is not the publisher's, or publisher is null.
bool janus_publisher_element_failed(JanusPublisher* publisher, GstObject* source, const char* why);

// For the stats endpoint: "connecting", "publishing", "waiting", ...
const char* janus_publisher_state_name(const JanusPublisher* publisher);
uint64_t janus_publisher_attempts(const JanusPublisher* publisher);
