#include "client/main_context.h"
#include "viewers/viewer_session_state.h"

namespace {

// webrtcbin's ICE object is at times never freed (it keeps a thread and
// its sockets) when its element is stopped while a description is being
// applied or candidates gathered: a session that ends then waits for that
// work to finish (on loopback, milliseconds), at most this long, before
// its branch is removed.
constexpr guint kGatherPollMs = 20;
constexpr int64_t kGatherWaitUs = 3 * G_USEC_PER_SEC;

gboolean on_gather_poll(gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  if (gathering_in_progress(s) && g_get_monotonic_time() - s->ended_at_us < kGatherWaitUs)
    return G_SOURCE_CONTINUE;
  s->client->settling_viewers--;
  remove_branch(s);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool gathering_in_progress(const ViewerSession* s) { return s->negotiation_busy.load(); }

void remove_branch_after_gathering(ViewerSession* s) {
  s->ended_at_us = g_get_monotonic_time();
  s->client->settling_viewers++;
  attach_source(s->client->context, g_timeout_source_new(kGatherPollMs), on_gather_poll, s, nullptr, true);
}
