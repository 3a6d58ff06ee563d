// The viewer's POST, held paused until its answer is ready; if the viewer
// hangs up first, the session ends.
#include <libsoup/soup.h>

#include "http/http_reply.h"
#include "viewers/viewer_session_state.h"

namespace {

// Runs when the message finishes while it is still pending. take_pending disconnects this very
// handler, which drops the closure's session reference, and the unref after it drops the session's
// hold on the message; the two local references keep both alive to the end.
void on_pending_finished(SoupServerMessage* msg, gpointer data) {
  g_autoptr(GObject) keep = G_OBJECT(g_object_ref(msg));
  ViewerSession* s = session_ref(static_cast<ViewerSession*>(data));
  if (s->pending == msg) {
    g_object_unref(take_pending(s));
    // Nobody is left to receive the answer.
    if (!s->ended)
      session_end(s, SOUP_STATUS_SERVICE_UNAVAILABLE, "the viewer hung up before its answer was ready");
  }
  session_unref(s);
}

}  // namespace

// Pausing holds back the response until reply_answer or reply_pending_text unpauses the message.
// The session keeps its own reference to it meanwhile.
void set_pending(ViewerSession* s, SoupServerMessage* msg) {
  soup_server_message_pause(msg);
  s->pending = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  s->pending_handler = g_signal_connect_data(msg, "finished", G_CALLBACK(on_pending_finished), session_ref(s),
                                             session_closure_unref, static_cast<GConnectFlags>(0));
}

SoupServerMessage* take_pending(ViewerSession* s) {
  SoupServerMessage* msg = s->pending;
  if (msg == nullptr) return nullptr;
  // Disconnected first, so that a message answered normally does not count as a hang-up when it
  // finishes.
  g_signal_handler_disconnect(msg, s->pending_handler);
  s->pending = nullptr;
  s->pending_handler = 0;
  return msg;
}

// session_end calls this for every ending; once the answer has been sent nothing is pending and it
// does nothing. A 406 adds to bad_requests, a 503 or 504 does not.
void reply_pending_text(ViewerSession* s, guint status, const char* text) {
  g_autoptr(SoupServerMessage) msg = take_pending(s);
  if (msg == nullptr) return;
  if (status >= 400 && status < 500) s->client->counters.bad_requests.fetch_add(1);
  reply_text(msg, status, text);
  soup_server_message_unpause(msg);
}
