/*
 * Runs one viewer's WebRTC session at a time, from the request for an offer to the end of the
 * connection. stream_session_offer builds the pipeline and parks the HTTP request; webrtcbin's
 * callbacks post events to the client's context, where handle_event advances the stage and answers
 * the parked request. stream_session_answer parks a second request in the same way while the
 * remote description is applied. A single timer bounds the stages that wait for something, and
 * session_end is the one way out, whatever the cause. Since callbacks may come late, each holds a
 * reference to the session, and events for an ended session are dropped.
 */
#include "stream_session.h"

#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_log.h"
#include "frame_intake.h"
#include "http_reply.h"
#include "session_description.h"
#include "stream_pipeline.h"

namespace {

// Values of webrtcbin's enums, whose headers this library does without.
constexpr int kIceGatheringComplete = 2;
// States below connected have no constant here, and handle_peer_state ignores them.
constexpr int kPeerConnected = 2;
constexpr int kPeerDisconnected = 3;
constexpr int kPeerFailed = 4;
constexpr int kPeerClosed = 5;

// Bounds kGathering, during which the viewer's offer request is held open.
constexpr guint kGatheringTimeoutS = 10;
// Bounds kOffered, and starts afresh when a rejected answer puts the session back there.
constexpr guint kAnswerTimeoutS = 60;
// Used from the moment an answer is accepted for applying, and again once it is applied.
constexpr guint kConnectTimeoutS = 30;
// How long a connected viewer may stay disconnected before the session is given up.
constexpr guint kReconnectTimeoutS = 15;

// The usual path runs from left to right as far as kConnected. A rejected answer leads from
// kAnswering back to kOffered, and a connection may move between kConnected and kDisconnected. The
// end is no stage but the separate flag "ended".
enum class Stage { kGathering, kOffered, kAnswering, kConnecting, kConnected, kDisconnected };

}  // namespace

// Shared between the control thread, which alone changes it, and
// webrtcbin's and the streaming threads, which only post events or bump
// counters. Reference counted: events and signal handlers hold references.
struct StreamSession {
  // The initial count is the reference of client->session, which session_end drops.
  std::atomic<int> refs{1};
  ReferenceClient* client = nullptr;  // valid while the pipeline runs
  uint64_t id = 0;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* appsrc = nullptr;
  // Needed to copy, read and free webrtcbin's descriptions without its headers; G_TYPE_INVALID
  // makes stream_session_offer give up.
  GType description_type = G_TYPE_INVALID;

  // Control thread only.
  Stage stage = Stage::kGathering;
  // Set once and never cleared. The element pointers are null soon after, so callbacks on the
  // control thread test this before they touch them.
  bool ended = false;
  // Keeps on_connect_success to one call per session, even when the viewer drops out and returns.
  bool connect_reported = false;
  SoupServerMessage* pending = nullptr;  // a request waiting for its reply
  // Belongs to the request in pending; set_pending and take_pending change the two together.
  gulong pending_handler = 0;
  GSource* bus_watch = nullptr;
  GSource* timer = nullptr;

  // Lets only the first report of complete gathering post an event.
  std::atomic<bool> offer_ready_posted{false};
  // Written on the control thread and read by the buffer probe on a streaming thread.
  std::atomic<bool> connected{false};
  std::mutex candidates_mutex;
  // Guarded by candidates_mutex: webrtcbin's threads append while the control thread copies.
  std::vector<GatheredCandidate> candidates;
};

namespace {

// Relaxed order is enough, because the caller already holds a reference that keeps the session
// alive.
StreamSession* session_ref(StreamSession* s) {
  s->refs.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// The last release must see what other threads wrote before they let go, hence the acquire and
// release order. Deleting frees the record only; session_end has to have released the GStreamer
// objects by then.
void session_unref(gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

void session_closure_unref(gpointer data, GClosure* /*closure*/) { session_unref(data); }

// ---- replies to the waiting request ----

void on_pending_finished(SoupServerMessage* msg, gpointer data);

void set_pending(StreamSession* s, SoupServerMessage* msg) {
  // Paused, the message is not answered when the HTTP handler returns. Whoever takes it with
  // take_pending to reply must also unpause it, or the client waits on.
  soup_server_message_pause(msg);
  s->pending = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  s->pending_handler = g_signal_connect_data(msg, "finished", G_CALLBACK(on_pending_finished),
                                             session_ref(s), session_closure_unref,
                                             static_cast<GConnectFlags>(0));
}

// Hands the waiting request to the caller (with its reference), or null.
SoupServerMessage* take_pending(StreamSession* s) {
  SoupServerMessage* msg = s->pending;
  if (msg == nullptr) return nullptr;
  // Disconnecting comes before the reply, so that the normal end of the request does not look like
  // a viewer who left. It also releases the handler's session reference, so the caller needs one
  // of its own.
  g_signal_handler_disconnect(msg, s->pending_handler);
  s->pending = nullptr;
  s->pending_handler = 0;
  return msg;
}

// Does nothing when no request waits, so session_end can call it at any stage. Statuses 400 to 499
// count as bad requests: a 409 does, a 503 or 504 does not.
void reply_pending_text(StreamSession* s, guint status, const char* text) {
  SoupServerMessage* msg = take_pending(s);
  if (msg == nullptr) return;
  if (status >= 400 && status < 500) s->client->counters.bad_requests.fetch_add(1);
  reply_text(msg, status, text);
  soup_server_message_unpause(msg);
  g_object_unref(msg);
}

// ---- timers ----

gboolean on_timer(gpointer data);

// Destroying the source also releases the session reference that its callback held.
void cancel_timer(StreamSession* s) {
  if (s->timer == nullptr) return;
  g_source_destroy(s->timer);
  g_source_unref(s->timer);
  s->timer = nullptr;
}

// Replaces any running timer, so one deadline is active at a time. The timer carries no reason of
// its own: on_timer judges by the stage at the moment it fires.
void set_timer(StreamSession* s, guint seconds) {
  cancel_timer(s);
  s->timer = g_timeout_source_new_seconds(seconds);
  g_source_set_callback(s->timer, on_timer, session_ref(s), session_unref);
  g_source_attach(s->timer, s->client->context);
}

// ---- ending ----

void session_end(StreamSession* s, guint status, const char* why) {
  // Several causes can end the same session, such as a pipeline error and a timeout; the first one
  // wins and its status and reason are the ones reported.
  if (s->ended) return;
  s->ended = true;
  ReferenceClient* client = s->client;
  CLIENT_LOG("session %" G_GUINT64_FORMAT " ended: %s", s->id, why);

  // Frames stop first, so that none is pushed into a stopping pipeline.
  frame_intake_detach(client, s->appsrc);
  reply_pending_text(s, status, why);
  cancel_timer(s);
  if (s->bus_watch != nullptr) {
    g_source_destroy(s->bus_watch);
    g_source_unref(s->bus_watch);
    s->bus_watch = nullptr;
  }
  // This waits for the streaming threads to stop. Signals emitted on the way can still post
  // events, which dispatch_event drops because ended is already set.
  gst_element_set_state(s->pipeline, GST_STATE_NULL);
  s->connected.store(false);
  client->counters.viewers.store(0);
  if (client->session == s) client->session = nullptr;

  // The session holds webrtcbin, and webrtcbin's signal handlers hold the session. Releasing the
  // elements here breaks that cycle; left to the last session_unref, it would never come.
  gst_object_unref(s->appsrc);
  gst_object_unref(s->webrtc);
  gst_object_unref(s->pipeline);
  s->appsrc = s->webrtc = s->pipeline = nullptr;
  // This may delete the session, so a caller without a reference of its own must not touch it
  // afterwards.
  session_unref(s);  // the client's reference
}

void on_pending_finished(SoupServerMessage* msg, gpointer data) {
  // take_pending disconnects this very handler and session_end drops the client's reference, so
  // one more is held until the end.
  StreamSession* s = session_ref(static_cast<StreamSession*>(data));
  if (s->pending == msg) {
    // No reply is sent, only the reference dropped. If the viewer leaves while an answer is being
    // applied, the session goes on, and the later reply finds nothing to send to.
    g_object_unref(take_pending(s));
    // Nobody is left to receive the offer.
    if (!s->ended && s->stage == Stage::kGathering) {
      session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer left before its offer was ready");
    }
  }
  session_unref(s);
}

gboolean on_timer(gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  // The field is cleared first, so that cancel_timer inside session_end finds no timer. The source
  // itself goes away through G_SOURCE_REMOVE.
  g_source_unref(s->timer);
  s->timer = nullptr;
  if (s->ended) return G_SOURCE_REMOVE;
  switch (s->stage) {
    case Stage::kGathering:
      session_end(s, SOUP_STATUS_GATEWAY_TIMEOUT, "ICE gathering did not complete in time");
      break;
    case Stage::kOffered:
      session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "no answer came for the offer");
      break;
    case Stage::kDisconnected:
      session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer's connection was lost");
      break;
    // Reached from kAnswering and kConnecting; kConnected runs no timer.
    default:
      session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer did not connect in time");
      break;
  }
  return G_SOURCE_REMOVE;
}

// ---- events from webrtcbin's threads, handled on the control thread ----

enum class EventKind { kOfferFailed, kGatheringComplete, kAnswerApplied, kAnswerRejected, kPeerState };

// A message from a webrtcbin thread to the control thread. It owns one session reference, which
// free_event returns. The value is used for kPeerState alone, and the text for the two failures.
struct SessionEvent {
  StreamSession* session;
  EventKind kind;
  int value;
  std::string text;
};

void handle_gathering_complete(StreamSession* s) {
  if (s->stage != Stage::kGathering) return;
  gpointer description = nullptr;
  // This yields a copy, which must be freed with the same boxed type.
  g_object_get(s->webrtc, "local-description", &description, nullptr);
  if (description == nullptr) {
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "webrtcbin has no local description");
    return;
  }
  std::vector<GatheredCandidate> candidates;
  {
    // The list is copied so that the lock is not held while the offer is put together, which would
    // stall on_ice_candidate.
    std::lock_guard<std::mutex> lock(s->candidates_mutex);
    candidates = s->candidates;
  }
  gchar* offer = offer_text_with_candidates(session_description_sdp(description), candidates);
  g_boxed_free(s->description_type, description);

  SoupServerMessage* msg = take_pending(s);
  if (msg == nullptr) {
    g_free(offer);
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer left before its offer was ready");
    return;
  }
  gchar* id = g_strdup_printf("%" G_GUINT64_FORMAT, s->id);
  reply_body(msg, SOUP_STATUS_OK, "application/sdp", offer, strlen(offer));
  // The viewer has to send this id back as ?session=ID. The header must be in place before the
  // message is unpaused.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "X-Session-Id", id);
  soup_server_message_unpause(msg);
  g_object_unref(msg);
  g_free(id);
  g_free(offer);
  // From here on stream_session_answer accepts an answer, and the 60 second timer replaces the one
  // for gathering.
  s->stage = Stage::kOffered;
  set_timer(s, kAnswerTimeoutS);
}

// Peer states can repeat or arrive in an unexpected stage, so each branch sets what it needs
// without relying on the previous state.
void handle_peer_state(StreamSession* s, int state) {
  ReferenceClient* client = s->client;
  if (state == kPeerConnected) {
    s->connected.store(true);
    client->counters.viewers.store(1);
    s->stage = Stage::kConnected;
    // Stops the connect timer, or the reconnect timer when a lost viewer has come back in time.
    cancel_timer(s);
    if (!s->connect_reported) {
      s->connect_reported = true;
      CLIENT_LOG("viewer connected (session %" G_GUINT64_FORMAT ")", s->id);
      if (client->on_connect_success != nullptr) client->on_connect_success();
    }
  } else if (state == kPeerDisconnected) {
    s->connected.store(false);
    client->counters.viewers.store(0);
    // Only an established connection gets the 15 seconds of grace. In an earlier stage the timer
    // already running stays in charge.
    if (s->stage == Stage::kConnected) {
      s->stage = Stage::kDisconnected;
      set_timer(s, kReconnectTimeoutS);
    }
  } else if (state == kPeerFailed || state == kPeerClosed) {
    session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE,
                state == kPeerFailed ? "the viewer's connection failed" : "the viewer closed the connection");
  }
}

void handle_event(SessionEvent* e) {
  StreamSession* s = e->session;
  switch (e->kind) {
    case EventKind::kOfferFailed: {
      std::string why = "webrtcbin could not create the offer: " + e->text;
      session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, why.c_str());
      break;
    }
    case EventKind::kGatheringComplete:
      handle_gathering_complete(s);
      break;
    case EventKind::kAnswerApplied:
      if (s->stage != Stage::kAnswering) break;
      reply_pending_text(s, SOUP_STATUS_OK, "answer applied, connecting");
      s->stage = s->connected.load() ? Stage::kConnected : Stage::kConnecting;
      if (s->stage == Stage::kConnecting) set_timer(s, kConnectTimeoutS);
      break;
    case EventKind::kAnswerRejected: {
      if (s->stage != Stage::kAnswering) break;
      std::string why = "webrtcbin rejected the answer: " + e->text;
      reply_pending_text(s, SOUP_STATUS_BAD_REQUEST, why.c_str());
      // Back to kOffered, the session lets the viewer try another answer to the same offer, with a
      // full 60 seconds.
      s->stage = Stage::kOffered;
      set_timer(s, kAnswerTimeoutS);
      break;
    }
    case EventKind::kPeerState:
      handle_peer_state(s, e->value);
      break;
  }
}

gboolean dispatch_event(gpointer data) {
  SessionEvent* e = static_cast<SessionEvent*>(data);
  // The session may have ended between posting and dispatch; its elements are then null and must
  // not be used.
  if (!e->session->ended) handle_event(e);
  return G_SOURCE_REMOVE;
}

// Runs when the source is destroyed, whether or not the event was dispatched, so the reference is
// returned either way.
void free_event(gpointer data) {
  SessionEvent* e = static_cast<SessionEvent*>(data);
  session_unref(e->session);
  delete e;
}

// Always queued, never run in place: the emitting thread may be the
// control thread itself, inside a state change.
void post_event(StreamSession* s, EventKind kind, int value, std::string text) {
  SessionEvent* e = new SessionEvent{session_ref(s), kind, value, std::move(text)};
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, dispatch_event, e, free_event);
  // Attaching is allowed from any thread, and it is what moves the work over to the control
  // thread.
  g_source_attach(source, s->client->context);
  g_source_unref(source);
}

// ---- webrtcbin's callbacks (its own threads) ----

std::string promise_error(const GstStructure* reply) {
  // An empty result means that no error was reported, and a null reply gives one too.
  // on_offer_created therefore tests for a null reply first, since an offer must come with one.
  GError* error = nullptr;
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return "";
  // The structure hands out a copy of the error, which is freed below.
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void on_offer_created(GstPromise* promise, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  // The change function runs once the promise is settled, so this wait does not block. The reply
  // belongs to the promise, which is why the promise is released last.
  const GstStructure* reply =
      gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
  gpointer offer = nullptr;
  std::string error = promise_error(reply);
  if (reply == nullptr) {
    post_event(s, EventKind::kOfferFailed, 0, "no reply");
  } else if (!error.empty()) {
    post_event(s, EventKind::kOfferFailed, 0, error);
  } else if (!gst_structure_get(reply, "offer", s->description_type, &offer, nullptr) || offer == nullptr) {
    post_event(s, EventKind::kOfferFailed, 0, "the reply holds no offer");
  } else {
    // Gathering starts with the local description; its end is the signal
    // that the offer is complete (the offer is sent whole, not trickled).
    // A promise of its own even though nothing waits on it: webrtcbin
    // leaks its reply structure when given none.
    GstPromise* applied = gst_promise_new();
    g_signal_emit_by_name(s->webrtc, "set-local-description", offer, applied);
    gst_promise_unref(applied);
    g_boxed_free(s->description_type, offer);
  }
  gst_promise_unref(promise);
}

void on_answer_applied(GstPromise* promise, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  const GstStructure* reply =
      gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
  std::string error = promise_error(reply);
  if (error.empty()) {
    post_event(s, EventKind::kAnswerApplied, 0, "");
  } else {
    post_event(s, EventKind::kAnswerRejected, 0, error);
  }
  gst_promise_unref(promise);
}

void on_ice_candidate(GstElement* /*webrtc*/, guint mline, gchar* candidate, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  // Gathering may still be going on while the control thread reads the list.
  std::lock_guard<std::mutex> lock(s->candidates_mutex);
  s->candidates.push_back(GatheredCandidate{mline, candidate != nullptr ? candidate : ""});
}

void on_gathering_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  int state = 0;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  // exchange returns the old value, so the first caller sees false and posts, and a repeated
  // notification sees true and does not.
  if (state == kIceGatheringComplete && !s->offer_ready_posted.exchange(true)) {
    post_event(s, EventKind::kGatheringComplete, 0, "");
  }
}

void on_connection_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  int state = 0;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  // The state is only passed on. Timers, the stage and the pending request belong to the control
  // thread.
  post_event(s, EventKind::kPeerState, state, "");
}

// Counts encoded frames on their way to the payloader.
GstPadProbeReturn on_encoded_frame(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  ClientCounters& counters = s->client->counters;
  // Relaxed order will do, since these are plain tallies that guard no other data. With 100 frames
  // encoded, 40 of them before the viewer connected, frames_encoded grows by 100 and frames_sent
  // by 60.
  counters.frames_encoded.fetch_add(1, std::memory_order_relaxed);
  if (s->connected.load(std::memory_order_relaxed)) {
    counters.frames_sent.fetch_add(1, std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

gboolean on_bus_message(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  StreamSession* s = static_cast<StreamSession*>(data);
  // Ending the session destroys this watch, so the value returned after that no longer matters.
  if (s->ended) return G_SOURCE_CONTINUE;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    const bool fatal = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    if (fatal) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    CLIENT_LOG("pipeline %s from %s: %s", fatal ? "error" : "warning", GST_OBJECT_NAME(message->src),
               error != nullptr ? error->message : "?");
    g_clear_error(&error);
    g_free(debug);
    // A warning is logged and the stream goes on; an error ends the session and fails a request
    // that is still waiting.
    if (fatal) session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the stream pipeline failed");
  }
  return G_SOURCE_CONTINUE;
}

// These names go out in the "stage" field of /stats, so changing one changes what its readers see.
const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::kGathering: return "gathering";
    case Stage::kOffered: return "offered";
    case Stage::kAnswering: return "answering";
    case Stage::kConnecting: return "connecting";
    case Stage::kConnected: return "connected";
    case Stage::kDisconnected: return "disconnected";
  }
  return "unknown";
}

}  // namespace

void stream_session_end_current(ReferenceClient* client, const char* why) {
  if (client->session != nullptr) session_end(client->session, SOUP_STATUS_SERVICE_UNAVAILABLE, why);
}

void stream_session_offer(ReferenceClient* client, SoupServerMessage* msg) {
  // The newest viewer wins. The old session is ended before the new pipeline is built, and a
  // request it still holds is answered with 409.
  if (client->session != nullptr) {
    session_end(client->session, SOUP_STATUS_CONFLICT, "a newer viewer asked for an offer");
  }
  std::string why;
  GstElement* pipeline = build_stream_pipeline(client->bitrate_kbps, &why);
  if (pipeline == nullptr) {
    CLIENT_LOG("%s", why.c_str());
    reply_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, why.c_str());
    return;
  }

  StreamSession* s = new StreamSession;
  s->client = client;
  s->id = ++client->last_session_id;
  s->pipeline = pipeline;
  // The names must match those in build_stream_pipeline. Each lookup returns a reference:
  // session_end drops those of webrtc and appsrc, and the payloader's is dropped below.
  s->webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
  s->appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
  GstElement* payloader = gst_bin_get_by_name(GST_BIN(pipeline), "payloader");
  s->description_type = session_description_type(s->webrtc);
  // The reference from construction now belongs to the client. Each callback registered below
  // takes another.
  client->session = s;
  client->counters.sessions_started.fetch_add(1);

  // The result is kept and tested only after set_pending, so that session_end has a request to
  // reply to.
  const bool have_transceiver = configure_send_only_transceiver(payloader);
  // The agent has to be confined to loopback before gathering starts, which the local description
  // sets off later.
  configure_loopback_ice(s->webrtc);
  GstPad* encoded = gst_element_get_static_pad(payloader, "sink");
  // The payloader's sink pad sees encoded frames before they are split into RTP packets, so one
  // buffer counts as one frame.
  gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, on_encoded_frame, session_ref(s), session_unref);
  gst_object_unref(encoded);
  gst_object_unref(payloader);

  const GConnectFlags flags = static_cast<GConnectFlags>(0);
  // The handlers are connected before the pipeline starts, so that no candidate or state change is
  // missed.
  g_signal_connect_data(s->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), session_ref(s),
                        session_closure_unref, flags);
  g_signal_connect_data(s->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state),
                        session_ref(s), session_closure_unref, flags);
  g_signal_connect_data(s->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state),
                        session_ref(s), session_closure_unref, flags);

  GstBus* bus = gst_element_get_bus(pipeline);
  s->bus_watch = gst_bus_create_watch(bus);
  g_source_set_callback(s->bus_watch, G_SOURCE_FUNC(on_bus_message), session_ref(s),
                        session_unref);
  // Attached to the client's context, so that on_bus_message runs on the control thread and may
  // end the session.
  g_source_attach(s->bus_watch, client->context);
  gst_object_unref(bus);

  // From this point a failure goes through session_end, which both replies to the request and
  // releases the pipeline.
  set_pending(s, msg);
  if (s->description_type == G_TYPE_INVALID || !have_transceiver) {
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "webrtcbin is not usable here");
    return;
  }
  // Started before the offer is asked for, because webrtcbin handles such requests on a thread
  // that it starts on leaving the NULL state.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    session_end(s, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the stream pipeline does not start");
    return;
  }
  frame_intake_attach(client, s->appsrc);
  set_timer(s, kGatheringTimeoutS);
  CLIENT_LOG("session %" G_GUINT64_FORMAT " started: making an offer", s->id);

  // on_offer_created releases the promise, and the promise releases the session reference passed
  // with it.
  GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, session_ref(s), session_unref);
  g_signal_emit_by_name(s->webrtc, "create-offer", nullptr, promise);
}

void stream_session_answer(ReferenceClient* client, SoupServerMessage* msg, uint64_t id,
                           GstSDPMessage* sdp) {
  // Takes over sdp and frees it on both paths. The id must be that of the current session, so an
  // answer to an offer that has since been replaced gets 409 and leaves the new session alone.
  StreamSession* s = client->session;
  const char* refusal = nullptr;
  if (s == nullptr || s->id != id) {
    refusal = "no offer is waiting for an answer in this session";
  } else if (s->stage == Stage::kGathering) {
    refusal = "the offer of this session is not ready yet";
  } else if (s->stage != Stage::kOffered) {
    refusal = "this session has already been answered";
  }
  if (refusal != nullptr) {
    gst_sdp_message_free(sdp);
    client->counters.bad_requests.fetch_add(1);
    reply_text(msg, SOUP_STATUS_CONFLICT, refusal);
    return;
  }

  // Filtering comes before boxing, because the boxed description holds its own copy of the SDP.
  keep_loopback_candidates(sdp);
  gpointer description = session_description_new_answer(s->description_type, sdp);
  gst_sdp_message_free(sdp);
  set_pending(s, msg);
  // on_answer_applied leads to an event that counts only in this stage. Leaving kOffered also
  // turns away a second answer while the first is being applied.
  s->stage = Stage::kAnswering;
  set_timer(s, kConnectTimeoutS);
  GstPromise* promise = gst_promise_new_with_change_func(on_answer_applied, session_ref(s), session_unref);
  g_signal_emit_by_name(s->webrtc, "set-remote-description", description, promise);
  g_boxed_free(s->description_type, description);
}

const char* stream_session_stage_name(const ReferenceClient* client) {
  return client->session != nullptr ? stage_name(client->session->stage) : "idle";
}

// Returns 0 when there is no session; serve_answer accepts ids from 1 upwards.
uint64_t stream_session_current_id(const ReferenceClient* client) {
  return client->session != nullptr ? client->session->id : 0;
}
