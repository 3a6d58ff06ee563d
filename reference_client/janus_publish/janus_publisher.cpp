#include "janus_publish/janus_publisher.h"

#include <libsoup/soup.h>

#include <algorithm>

#include "client/client_log.h"
#include "client/client_state.h"
#include "janus_publish/janus_http.h"
#include "janus_publish/janus_messages.h"
#include "janus_publish/publisher_branch.h"
#include "media/media_path.h"

namespace {

constexpr guint kRequestDeadlineMs = 5000;
// Janus answers an idle long poll after 30 s with a keepalive; a poll
// that outlives this has met a Janus that stopped answering.
constexpr guint kLongPollDeadlineMs = 40000;
// After the offer, Janus has this long to answer and connect.
constexpr guint kConnectDeadlineS = 20;
constexpr guint kFirstBackoffS = 1;
constexpr guint kMaxBackoffS = 10;
constexpr size_t kExcerptChars = 120;
// Janus holds a long poll until it has an event, or for 30 s. This many
// keepalives in a row, each sooner than kHeldPollUs, mean a Janus (or
// something in front of it) that answers at once, and polling on would
// spin. Judged by each reply's wait, not by a rate of replies, which a
// slow or busy machine may never reach.
constexpr int kMaxUnheldPolls = 20;
constexpr int64_t kHeldPollUs = G_USEC_PER_SEC / 2;

enum class Stage {
  kWaiting,
  kCreating,
  kAttaching,
  kOffering,
  kJoining,
  kAnswering,
  kConnecting,
  kPublishing,
  kLeaving
};

// What an exchange was for, for its reply's handler and its log lines.
enum class Call { kCreate, kAttach, kJoin, kTrickle, kLongPoll, kDetach, kDestroy, kDestroyStale };

const char* call_name(Call call) {
  switch (call) {
    case Call::kCreate: return "create";
    case Call::kAttach: return "attach";
    case Call::kJoin: return "joinandconfigure";
    case Call::kTrickle: return "trickle";
    case Call::kLongPoll: return "long poll";
    case Call::kDetach: return "detach";
    case Call::kDestroy: return "destroy";
    case Call::kDestroyStale: return "destroy";
  }
  return "request";
}

}  // namespace

// Touched on the control thread only: every callback (HTTP replies,
// timers, branch events) is dispatched there.
struct JanusPublisher {
  int refs = 1;
  JanusSettings settings;
  GMainContext* context = nullptr;
  SoupSession* http = nullptr;
  MediaPath* media = nullptr;
  RateControl* rate = nullptr;

  Stage stage = Stage::kWaiting;
  uint64_t attempt = 0;  // numbers the tries; a reply of an older try is dropped
  GCancellable* attempt_cancellable = nullptr;
  uint64_t session_id = 0;
  uint64_t handle_id = 0;
  uint64_t publisher_id = 0;
  PublisherBranch* branch = nullptr;
  GSource* timer = nullptr;  // the retry wait, or the connect deadline
  guint backoff_s = kFirstBackoffS;
  uint64_t transactions = 0;
  bool reported_publishing = false;
  int unheld_polls = 0;  // keepalives in a row that Janus did not hold

  // Leaving.
  void (*done)(gpointer) = nullptr;
  gpointer done_data = nullptr;
  GSource* leave_deadline = nullptr;
  GCancellable* leave_cancellable = nullptr;
  bool left = false;
};

namespace {

JanusPublisher* publisher_ref(JanusPublisher* p) {
  ++p->refs;
  return p;
}

void publisher_unref(gpointer data) {
  JanusPublisher* p = static_cast<JanusPublisher*>(data);
  if (--p->refs > 0) return;
  g_clear_object(&p->attempt_cancellable);
  g_clear_object(&p->leave_cancellable);
  g_clear_object(&p->http);
  g_main_context_unref(p->context);
  delete p;
}

std::string session_url(const JanusPublisher* p) {
  return p->settings.url + "/" + std::to_string(p->session_id);
}

std::string handle_url(const JanusPublisher* p) {
  return session_url(p) + "/" + std::to_string(p->handle_id);
}

std::string next_transaction(JanusPublisher* p) {
  return "cvw-" + std::to_string(p->attempt) + "-" + std::to_string(++p->transactions);
}

void cancel_timer(JanusPublisher* p) {
  if (p->timer == nullptr) return;
  g_source_destroy(p->timer);
  g_source_unref(p->timer);
  p->timer = nullptr;
}

void set_timer(JanusPublisher* p, guint seconds, GSourceFunc fn) {
  cancel_timer(p);
  p->timer = g_timeout_source_new_seconds(seconds);
  g_source_set_callback(p->timer, fn, publisher_ref(p), publisher_unref);
  g_source_attach(p->timer, p->context);
}

// ---- exchanges ----

struct Exchange {
  JanusPublisher* publisher;
  Call call;
  uint64_t attempt;
  std::string transaction;
  int64_t sent_us;
};

void on_reply(const JanusHttpResult& result, gpointer data);

void free_exchange(gpointer data) {
  Exchange* e = static_cast<Exchange*>(data);
  publisher_unref(e->publisher);
  delete e;
}

void send(JanusPublisher* p, Call call, const char* method, const std::string& url, gchar* body,
          const std::string& transaction, guint deadline_ms, GCancellable* cancellable) {
  CLIENT_DEBUG("janus: %s %s (%s)", method, url.c_str(), call_name(call));
  Exchange* e = new Exchange{publisher_ref(p), call, p->attempt, transaction, g_get_monotonic_time()};
  janus_http_send(p->http, method, url.c_str(), body, deadline_ms, cancellable, on_reply, e, free_exchange);
  g_free(body);
}

// ---- trying again ----

void start_attempt(JanusPublisher* p);

gboolean on_retry_due(gpointer data) {
  JanusPublisher* p = static_cast<JanusPublisher*>(data);
  g_source_unref(p->timer);
  p->timer = nullptr;
  start_attempt(p);
  return G_SOURCE_REMOVE;
}

// Tells a Janus that may still be there that the old session is over, so
// that its room does not keep a dead publisher until the session times out.
void destroy_stale_session(JanusPublisher* p) {
  if (p->session_id == 0) return;
  const std::string transaction = next_transaction(p);
  send(p, Call::kDestroyStale, "POST", session_url(p), janus_destroy_request(transaction.c_str()),
       transaction, kRequestDeadlineMs, p->leave_cancellable);
}

// Drops everything of the current try: its exchanges, its branch, its ids.
void end_attempt(JanusPublisher* p, bool janus_reachable) {
  g_cancellable_cancel(p->attempt_cancellable);
  g_clear_object(&p->attempt_cancellable);
  cancel_timer(p);
  publisher_branch_remove(p->branch);
  p->branch = nullptr;
  if (janus_reachable) destroy_stale_session(p);
  p->session_id = p->handle_id = p->publisher_id = 0;
  p->reported_publishing = false;
  p->media->counters->publishing.store(false);
}

// The try failed (why says how): log it and try again after the backoff.
void fail(JanusPublisher* p, const std::string& why, bool janus_reachable = true) {
  if (p->stage == Stage::kLeaving) return;
  const guint delay = p->backoff_s;
  CLIENT_LOG("janus: %s; publishing again in %u s", why.c_str(), delay);
  end_attempt(p, janus_reachable);
  p->backoff_s = std::min(p->backoff_s * 2, kMaxBackoffS);
  p->stage = Stage::kWaiting;
  set_timer(p, delay, on_retry_due);
}

gboolean on_connect_deadline(gpointer data) {
  JanusPublisher* p = static_cast<JanusPublisher*>(data);
  g_source_unref(p->timer);
  p->timer = nullptr;
  fail(p, "no connection to Janus within " + std::to_string(kConnectDeadlineS) + " s of the offer");
  return G_SOURCE_REMOVE;
}

// ---- the steps ----

void long_poll(JanusPublisher* p) {
  const std::string url = session_url(p) + "?maxev=1&rid=" + std::to_string(g_get_real_time() / 1000);
  send(p, Call::kLongPoll, "GET", url, nullptr, "", kLongPollDeadlineMs, p->attempt_cancellable);
}

void start_attempt(JanusPublisher* p) {
  ++p->attempt;
  p->attempt_cancellable = g_cancellable_new();
  p->unheld_polls = 0;
  p->stage = Stage::kCreating;
  const std::string transaction = next_transaction(p);
  send(p, Call::kCreate, "POST", p->settings.url, janus_create_request(transaction.c_str()), transaction,
       kRequestDeadlineMs, p->attempt_cancellable);
}

void on_branch_event(gpointer owner, PublisherEvent event, const std::string& text);

void handle_attached(JanusPublisher* p) {
  p->stage = Stage::kOffering;
  PublisherBranchSettings settings{
      p->media, p->context, p->settings.ice_address, p->settings.stun_server, p->settings.turn_server,
      p->rate};
  std::string why;
  p->branch = publisher_branch_add(settings, on_branch_event, p, &why);
  if (p->branch == nullptr) {
    fail(p, "no publisher branch: " + why);
    return;
  }
  set_timer(p, kConnectDeadlineS, on_connect_deadline);
}

void send_offer(JanusPublisher* p, const std::string& offer) {
  p->stage = Stage::kJoining;
  const std::string transaction = next_transaction(p);
  send(p, Call::kJoin, "POST", handle_url(p),
       janus_publish_request(transaction.c_str(), p->settings.room, p->settings.display.c_str(),
                             offer.c_str()),
       transaction, kRequestDeadlineMs, p->attempt_cancellable);
}

// The offer is complete but says a=ice-options:trickle: without this
// Janus waits for candidates that never come. Sent once Janus has taken
// the offer, so that it does not arrive before it.
void send_end_of_candidates(JanusPublisher* p) {
  const std::string transaction = next_transaction(p);
  send(p, Call::kTrickle, "POST", handle_url(p), janus_trickle_completed_request(transaction.c_str()),
       transaction, kRequestDeadlineMs, p->attempt_cancellable);
}

void report_publishing(JanusPublisher* p) {
  p->stage = Stage::kPublishing;
  cancel_timer(p);
  p->backoff_s = kFirstBackoffS;
  if (p->reported_publishing) return;
  p->reported_publishing = true;
  p->media->counters->publishing.store(true);
  CLIENT_LOG("janus: publishing into room %" G_GINT64_FORMAT " at %s (publisher %" G_GUINT64_FORMAT ")",
             p->settings.room, p->settings.url.c_str(), p->publisher_id);
}

// An event from the long poll (or in a reply) about our handle.
void handle_event(JanusPublisher* p, const JanusReply& r) {
  if (r.sender != 0 && r.sender != p->handle_id) return;
  switch (r.kind) {
    case JanusKind::kEvent:
      if (r.error_code != 0) {
        fail(p, "Janus refused to publish into room " + std::to_string(p->settings.room) + " (error " +
                    std::to_string(r.error_code) + ": " + r.reason + ")");
        return;
      }
      if (r.jsep_type.empty()) return;
      if (r.jsep_type != "answer" || p->branch == nullptr ||
          (p->stage != Stage::kJoining && p->stage != Stage::kAnswering)) {
        fail(p, "Janus sent an unexpected " + r.jsep_type + " (" + r.plugin_event + ")");
        return;
      }
      if (r.publisher_id != 0) p->publisher_id = r.publisher_id;
      p->stage = Stage::kConnecting;
      publisher_branch_apply_answer(p->branch, r.jsep_sdp.c_str());
      return;
    case JanusKind::kWebrtcUp: report_publishing(p); return;
    case JanusKind::kHangup: fail(p, "Janus hung up the publisher (" + r.reason + ")"); return;
    case JanusKind::kDetached: fail(p, "Janus detached the publisher's handle"); return;
    default: return;
  }
}

void on_branch_event(gpointer owner, PublisherEvent event, const std::string& text) {
  JanusPublisher* p = static_cast<JanusPublisher*>(owner);
  switch (event) {
    case PublisherEvent::kOfferReady:
      if (p->stage == Stage::kOffering) send_offer(p, text);
      break;
    case PublisherEvent::kOfferFailed:
    case PublisherEvent::kAnswerRejected:
    case PublisherEvent::kConnectionLost: fail(p, text); break;
    case PublisherEvent::kAnswerApplied: break;
    case PublisherEvent::kConnected: report_publishing(p); break;
  }
}

// ---- leaving ----

void finish_leaving(JanusPublisher* p) {
  if (p->left) return;
  p->left = true;
  if (p->leave_deadline != nullptr) {
    g_source_destroy(p->leave_deadline);
    g_source_unref(p->leave_deadline);
    p->leave_deadline = nullptr;
  }
  // Whatever is still on its way is abandoned; its callbacks only drop
  // their references.
  g_cancellable_cancel(p->leave_cancellable);
  p->done(p->done_data);
  publisher_unref(p);  // the owner's reference
}

gboolean on_leave_deadline(gpointer data) {
  JanusPublisher* p = static_cast<JanusPublisher*>(data);
  CLIENT_LOG("janus: no reply from Janus within %u ms while leaving; the session is left to time out",
             kJanusLeaveBudgetMs);
  finish_leaving(p);
  return G_SOURCE_REMOVE;
}

gboolean on_left_at_once(gpointer data) {
  finish_leaving(static_cast<JanusPublisher*>(data));
  return G_SOURCE_REMOVE;
}

void leave_step(JanusPublisher* p, Call after) {
  if (p->left) return;
  std::string transaction = next_transaction(p);
  if (after == Call::kLongPoll && p->handle_id != 0) {
    send(p, Call::kDetach, "POST", handle_url(p), janus_detach_request(transaction.c_str()), transaction,
         kJanusLeaveBudgetMs, p->leave_cancellable);
  } else if ((after == Call::kLongPoll || after == Call::kDetach) && p->session_id != 0) {
    send(p, Call::kDestroy, "POST", session_url(p), janus_destroy_request(transaction.c_str()), transaction,
         kJanusLeaveBudgetMs, p->leave_cancellable);
  } else {
    CLIENT_LOG("janus: left room %" G_GINT64_FORMAT, p->settings.room);
    finish_leaving(p);
  }
}

// ---- replies ----

// Why a reply cannot be used, or "" when it can.
std::string reply_problem(const JanusHttpResult& result, const JanusReply& r, const Exchange* e) {
  std::string excerpt;
  if (result.body != nullptr) {
    gsize length = 0;
    const char* body = static_cast<const char*>(g_bytes_get_data(result.body, &length));
    excerpt = janus_body_excerpt(body, length, kExcerptChars);
  }
  if (result.status < 200 || result.status >= 300) {
    return "HTTP " + std::to_string(result.status) + " from Janus: \"" + excerpt + "\"";
  }
  if (r.kind == JanusKind::kNotJson || r.kind == JanusKind::kMalformed) {
    return "Janus' reply is unusable (" + r.problem + "): \"" + excerpt + "\"";
  }
  if (!e->transaction.empty() && !r.transaction.empty() && r.transaction != e->transaction) {
    return "Janus' reply belongs to another transaction (" + r.transaction + ")";
  }
  return "";
}

// The reply to a call of this try, read: false (and the try failed) when
// the exchange failed, the reply is unusable or it is Janus' error.
bool read_reply(JanusPublisher* p, const Exchange* e, const JanusHttpResult& result, JanusReply* r) {
  const char* what = call_name(e->call);
  if (!result.error.empty()) {
    fail(p, std::string("Janus at ") + p->settings.url + " went away (" + what + ": " + result.error + ")",
         false);
    return false;
  }
  if (result.body != nullptr) {
    gsize length = 0;
    const char* body = static_cast<const char*>(g_bytes_get_data(result.body, &length));
    *r = janus_parse_reply(body, length);
  } else {
    r->problem = "the body is empty";
  }
  const std::string problem = reply_problem(result, *r, e);
  if (!problem.empty()) {
    fail(p, std::string(what) + ": " + problem);
    return false;
  }
  if (r->kind == JanusKind::kError) {
    // 458: no such session; Janus restarted or dropped it.
    fail(p, std::string(what) + ": Janus error " + std::to_string(r->error_code) + " (" + r->reason + ")");
    return false;
  }
  return true;
}

void on_created(JanusPublisher* p, const JanusReply& r) {
  if (r.kind != JanusKind::kSuccess || r.id == 0) {
    fail(p, "create: Janus did not give a session (\"" + r.janus + "\")");
    return;
  }
  p->session_id = r.id;
  long_poll(p);
  p->stage = Stage::kAttaching;
  const std::string transaction = next_transaction(p);
  send(p, Call::kAttach, "POST", session_url(p),
       janus_attach_request(transaction.c_str(), "janus.plugin.videoroom"), transaction, kRequestDeadlineMs,
       p->attempt_cancellable);
}

void on_attached(JanusPublisher* p, const JanusReply& r) {
  if (r.kind != JanusKind::kSuccess || r.id == 0) {
    fail(p, "attach: Janus did not give a handle (\"" + r.janus + "\")");
    return;
  }
  p->handle_id = r.id;
  handle_attached(p);
}

// The join (with the offer) and each trickle are acknowledged, or answered
// at once with the plugin's event.
void on_message_taken(JanusPublisher* p, Call call, const JanusReply& r) {
  const char* what = call_name(call);
  if (r.kind != JanusKind::kAck && r.kind != JanusKind::kEvent && r.kind != JanusKind::kSuccess) {
    fail(p, std::string(what) + ": unexpected reply \"" + r.janus + "\"");
    return;
  }
  if (r.error_code != 0) {
    fail(p, std::string(what) + ": Janus refused (error " + std::to_string(r.error_code) + ": " + r.reason +
                ")");
    return;
  }
  if (call == Call::kJoin) {
    // Janus has the offer: the answer may already have come on the
    // long poll, so the stage moves only forward.
    if (p->stage == Stage::kJoining) p->stage = Stage::kAnswering;
    send_end_of_candidates(p);
  }
  if (r.kind == JanusKind::kEvent) handle_event(p, r);
}

void on_long_poll_reply(JanusPublisher* p, const Exchange* e, const JanusReply& r) {
  const bool unheld = r.kind == JanusKind::kKeepalive && g_get_monotonic_time() - e->sent_us < kHeldPollUs;
  p->unheld_polls = unheld ? p->unheld_polls + 1 : 0;
  if (p->unheld_polls >= kMaxUnheldPolls) {
    fail(p, "long poll: Janus answers without waiting (" + std::to_string(kMaxUnheldPolls) +
                " keepalives in a row, each within " + std::to_string(kHeldPollUs / 1000) + " ms)");
    return;
  }
  handle_event(p, r);
  // The event may have ended this try; a new one polls for itself.
  if (e->attempt == p->attempt && p->stage != Stage::kWaiting) long_poll(p);
}

void on_reply(const JanusHttpResult& result, gpointer data) {
  Exchange* e = static_cast<Exchange*>(data);
  JanusPublisher* p = e->publisher;
  if (result.cancelled) return;

  if (e->call == Call::kDestroyStale) return;  // best effort, nobody waits
  if (e->call == Call::kDetach || e->call == Call::kDestroy) {
    if (!result.error.empty()) {
      CLIENT_LOG("janus: %s while leaving: %s", call_name(e->call), result.error.c_str());
    }
    leave_step(p, e->call);
    return;
  }
  if (p->stage == Stage::kLeaving || e->attempt != p->attempt) return;

  JanusReply r;
  if (!read_reply(p, e, result, &r)) return;
  switch (e->call) {
    case Call::kCreate: on_created(p, r); return;
    case Call::kAttach: on_attached(p, r); return;
    case Call::kJoin:
    case Call::kTrickle: on_message_taken(p, e->call, r); return;
    case Call::kLongPoll: on_long_poll_reply(p, e, r); return;
    default: return;
  }
}

}  // namespace

JanusPublisher* janus_publisher_start(const JanusSettings& settings, MediaPath* media, RateControl* rate) {
  JanusPublisher* p = new JanusPublisher;
  p->rate = rate;
  p->settings = settings;
  p->context = g_main_context_ref_thread_default();
  p->http = janus_http_session_new();
  p->media = media;
  p->leave_cancellable = g_cancellable_new();
  CLIENT_LOG("janus: publishing into room %" G_GINT64_FORMAT " at %s, ICE on %s", settings.room,
             settings.url.c_str(), settings.ice_address.c_str());
  start_attempt(p);
  return p;
}

void janus_publisher_stop(JanusPublisher* p, void (*done)(gpointer), gpointer data) {
  p->done = done;
  p->done_data = data;
  p->stage = Stage::kLeaving;
  g_cancellable_cancel(p->attempt_cancellable);
  cancel_timer(p);
  p->media->counters->publishing.store(false);
  publisher_branch_remove(p->branch);
  p->branch = nullptr;
  // The budget runs from here, whatever Janus does; with no session there
  // is nothing to tell Janus, and leaving still ends from the loop.
  const bool have_session = p->session_id != 0;
  GSource* source = have_session ? g_timeout_source_new(kJanusLeaveBudgetMs) : g_idle_source_new();
  g_source_set_callback(source, have_session ? on_leave_deadline : on_left_at_once, p, nullptr);
  p->leave_deadline = source;
  g_source_attach(source, p->context);
  if (have_session) leave_step(p, Call::kLongPoll);
}

const char* janus_publisher_state_name(const JanusPublisher* p) {
  switch (p->stage) {
    case Stage::kWaiting: return "waiting";
    case Stage::kCreating: return "creating";
    case Stage::kAttaching: return "attaching";
    case Stage::kOffering: return "offering";
    case Stage::kJoining: return "joining";
    case Stage::kAnswering: return "answering";
    case Stage::kConnecting: return "connecting";
    case Stage::kPublishing: return "publishing";
    case Stage::kLeaving: return "leaving";
  }
  return "unknown";
}

uint64_t janus_publisher_attempts(const JanusPublisher* p) { return p->attempt; }

bool janus_publisher_element_failed(JanusPublisher* p, GstObject* source, const char* why) {
  if (p == nullptr || p->branch == nullptr || !publisher_branch_owns(p->branch, source)) return false;
  fail(p, std::string("the publisher's webrtcbin failed: ") + why);
  return true;
}
