// A session's end, once, from any stage: it leaves the client's list and
// its timers stop; its branch goes at once, after the gathering wait, or
// after the connected viewer is told goodbye.
#include "client/main_context.h"
#include "media/fanout.h"
#include "rate/rate_control.h"
#include "viewers/peer_goodbye.h"
#include "viewers/viewer_session_state.h"

namespace {

// The elements stay referenced by the session (a promise callback may
// still run on webrtcbin's thread); the handlers, which hold references
// to the session, go now.
void on_branch_removed(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  g_signal_handlers_disconnect_by_data(s->webrtc, s);
  if (s->rtpbin != nullptr) g_signal_handlers_disconnect_by_data(s->rtpbin, s);
  session_unref(s);  // the branch's reference
}

void on_goodbye_said(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  s->client->settling_viewers--;
  remove_branch(s);
}

}  // namespace

void remove_branch(ViewerSession* s) {
  if (s->branch != nullptr) {
    fanout_remove_branch(s->client->media, s->branch, on_branch_removed, s);  // takes the client's reference
    s->branch = nullptr;
  } else {
    on_branch_removed(s);
  }
}

void session_end(ViewerSession* s, guint status, const char* why) {
  if (s->ended) return;
  s->ended = true;
  s->closing.store(true);
  ReferenceClient* client = s->client;
  CLIENT_LOG("viewer %" G_GUINT64_FORMAT " left: %s", s->number, why);
  client->viewers.erase(s->id);
  client->counters.viewers.store(static_cast<int>(client->viewers.size()));
  if (s->stage == Stage::kConnected) client->counters.viewers_connected.fetch_sub(1);
  reply_pending_text(s, status, why);
  clear_source(&s->deadline);
  clear_source(&s->liveness);
  rate_control_remove(client->rate, s->rate);
  s->rate = nullptr;
  if (gathering_in_progress(s)) {
    remove_branch_after_gathering(s);
    return;
  }
  if (s->stage == Stage::kConnected && !s->peer_gone && s->sink != nullptr) {
    // The viewer is told before its branch goes; shutdown waits for it.
    s->gate_open.store(false, std::memory_order_release);
    client->settling_viewers++;
    peer_say_goodbye(client->context, s->webrtc, s->sink, on_goodbye_said, s);
    return;
  }
  remove_branch(s);
}
