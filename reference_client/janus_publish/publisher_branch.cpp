/*
 * Runs one send-only webrtcbin as a branch of the media path's tee and reports its progress to the
 * owner as events. Adding the branch joins it to the fan-out and asks for an offer; setting that
 * offer as the local description starts ICE gathering, and the end of gathering posts the complete
 * offer. The owner later passes in the answer, whose outcome and the connection's changes come
 * back the same way. Callbacks on webrtcbin's threads touch no owner state: they post to the
 * control context, where a removed flag drops late events.
 */
#include "janus_publish/publisher_branch.h"

#include <gst/sdp/sdp.h>
#include <string.h>

#include <atomic>
#include <utility>
#include <vector>

#include "client/main_context.h"
#include "media/fanout.h"
#include "media/media_path.h"
#include "rate/rate_control.h"
#include "viewers/payload_retag.h"
#include "viewers/peer_negotiation.h"
#include "viewers/peer_setup.h"
#include "viewers/session_description.h"

// Shared by the control thread, which alone changes it, and webrtcbin's
// threads, which only post events. Reference counted: posted events,
// signal handlers and the fan-out's removal hold references.
struct PublisherBranch {
  // Starts at 1 for the owner. That reference is given up through the fan-out's removal, or
  // directly when the branch could not join.
  std::atomic<int> refs{1};
  // Set and tested on the control thread, so once removal has returned, events still queued there
  // are dropped.
  std::atomic<bool> removed{false};
  GMainContext* context = nullptr;
  MediaPath* media = nullptr;
  FanoutBranch* branch = nullptr;
  GstElement* webrtc = nullptr;
  SsrcAnnouncement ssrc;
  PublisherEventFn on_event = nullptr;
  gpointer owner = nullptr;
  RateControl* rate_control = nullptr;
  ViewerRate* rate = nullptr;  // the SFU's estimate, null with congestion control off

  // Lets one offer out per branch, however often the gathering state is notified.
  std::atomic<bool> offer_posted{false};
  // Filled as webrtcbin finds candidates, read once gathering is complete.
  CandidateLog candidates;
};

namespace {

PublisherBranch* branch_ref(PublisherBranch* b) {
  b->refs.fetch_add(1, std::memory_order_relaxed);
  return b;
}

void branch_unref(gpointer data) {
  PublisherBranch* b = static_cast<PublisherBranch*>(data);
  // The last reference may go on any thread; acquire-release ordering makes the other threads'
  // writes visible before the delete.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  gst_clear_object(&b->webrtc);
  delete b;
}

void branch_closure_unref(gpointer data, GClosure* /*closure*/) { branch_unref(data); }

void post_event(PublisherBranch* b, PublisherEvent event, std::string text = "") {
  // The posted event holds its own reference, so b outlives the wait in the queue even if the
  // owner removes the branch meanwhile.
  post_to_context(b->context, branch_ref(b), branch_unref, [b, event, text = std::move(text)] {
    if (!b->removed.load()) b->on_event(b->owner, event, text);
  });
}

// The publisher numbers VP8 as the payloader does; still, its caps stay
// on its side of the tee like every branch's.
void keep_caps_off_shared_path(GstPad* output, gpointer data) {
  const MediaPath* media = static_cast<const MediaPath*>(data);
  g_autoptr(GstCaps) shared = media_path_rtp_caps(media);
  retag_payload_type(output, shared, media->payload_type);
}

// ---- webrtcbin's callbacks (its own threads) ----

void on_offer_created(GstPromise* promise, gpointer data) {
  // Success posts nothing here: the offer has no candidates yet, and on_gathering_state sends it
  // once they are in. Only the failures are reported from this callback. The promise's reference
  // keeps b->webrtc valid even after removal.
  PublisherBranch* b = static_cast<PublisherBranch*>(data);
  const PeerReply reply = peer_reply(promise);
  // Gathering starts with the local description; its end completes the
  // offer.
  if (reply.reply == nullptr) {
    post_event(b, PublisherEvent::kOfferFailed, "webrtcbin gave no offer");
  } else if (!reply.error.empty()) {
    post_event(b, PublisherEvent::kOfferFailed, "webrtcbin could not make the offer: " + reply.error);
  } else if (!peer_set_local_from_reply(b->webrtc, reply.reply, "offer")) {
    post_event(b, PublisherEvent::kOfferFailed, "webrtcbin's reply holds no offer");
  }
  gst_promise_unref(promise);
}

void on_answer_applied(GstPromise* promise, gpointer data) {
  PublisherBranch* b = static_cast<PublisherBranch*>(data);
  // An empty error is what counts as success here; unlike for the offer, no reply content is
  // needed.
  const PeerReply reply = peer_reply(promise);
  if (reply.error.empty()) {
    post_event(b, PublisherEvent::kAnswerApplied);
  } else {
    post_event(b, PublisherEvent::kAnswerRejected, "webrtcbin rejected the answer: " + reply.error);
  }
  gst_promise_unref(promise);
}

void on_ice_candidate(GstElement* /*webrtc*/, guint mline, gchar* candidate, gpointer data) {
  PublisherBranch* b = static_cast<PublisherBranch*>(data);
  b->candidates.add(mline, candidate);
}

void on_gathering_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  PublisherBranch* b = static_cast<PublisherBranch*>(data);
  // The order of the two tests matters: the flag is taken only when gathering is complete. The
  // first such notification finds false and goes on, a later one finds true and returns.
  if (peer_gathering_state(webrtc) != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE ||
      b->offer_posted.exchange(true)) {
    return;
  }
  g_autoptr(GstWebRTCSessionDescription) description = nullptr;
  g_object_get(webrtc, "local-description", &description, nullptr);
  if (description == nullptr) {
    post_event(b, PublisherEvent::kOfferFailed, "webrtcbin has no local description");
    return;
  }
  const std::vector<GatheredCandidate> candidates = b->candidates.snapshot();
  // Without a candidate the SFU would have no address to reach, so this try ends here and not in a
  // later connection timeout.
  if (candidates.empty()) {
    post_event(b, PublisherEvent::kOfferFailed, "ICE gathered no candidate on the publisher's address");
    return;
  }
  // An SFU routes RTP by the SSRC the offer names: the a=ssrc lines go in.
  g_autofree gchar* offer = complete_description_text(description->sdp, candidates, b->ssrc);
  // post_event takes the text as a std::string, so it is copied before g_autofree releases the
  // offer.
  post_event(b, PublisherEvent::kOfferReady, offer);
}

void on_connection_state(GObject* webrtc, GParamSpec* /*spec*/, gpointer data) {
  PublisherBranch* b = static_cast<PublisherBranch*>(data);
  const GstWebRTCPeerConnectionState state = peer_connection_state(webrtc);
  // Only connected, failed and closed are reported. DISCONNECTED posts nothing, since ICE can
  // recover from it.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    // The SFU's subscribers wait for a keyframe: one now, not at the next
    // periodic one (what was sent before the connection was lost anyway).
    fanout_request_keyframe(b->media);
    post_event(b, PublisherEvent::kConnected);
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
             state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    post_event(b, PublisherEvent::kConnectionLost,
               state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ? "the connection to the SFU failed"
                                                                : "the connection to the SFU closed");
  }
}

// Each handler owns a reference that its closure drops on disconnect. As webrtcbin holds the
// closures and the branch holds webrtcbin, this is a cycle: the handlers must be disconnected by
// data for either to be freed.
void connect_signal(gpointer instance, const char* signal, GCallback callback, PublisherBranch* b) {
  g_signal_connect_data(instance, signal, callback, branch_ref(b), branch_closure_unref,
                        static_cast<GConnectFlags>(0));
}

void on_fanout_removed(gpointer data) { branch_unref(data); }

}  // namespace

PublisherBranch* publisher_branch_add(const PublisherBranchSettings& settings, PublisherEventFn on_event,
                                      gpointer owner, std::string* why) {
  g_autoptr(GstCaps) codec = media_path_rtp_caps(settings.media);
  PeerSettings peer;
  peer.ice_addresses = {settings.ice_address};
  peer.stun_server = settings.stun_server;
  peer.turn_server = settings.turn_server;
  peer.codec = codec;
  // Runs before peer_new_sender, which gets these same caps through peer.codec.
  rate_control_announce(settings.rate, codec);
  g_autoptr(GstPad) sink = nullptr;
  GstElement* webrtc = peer_new_sender("janus-publisher", peer, &sink, why);
  if (webrtc == nullptr) return nullptr;

  PublisherBranch* b = new PublisherBranch;
  b->context = settings.context;
  b->media = settings.media;
  // The branch takes its own reference to webrtcbin, so callbacks and posted work can use the
  // pointer until branch_unref drops the last one.
  b->webrtc = GST_ELEMENT(gst_object_ref_sink(webrtc));
  b->ssrc.ssrc = settings.media->ssrc;
  b->ssrc.cname = "cvchat";
  b->ssrc.stream = "cvchat";
  b->ssrc.track = "video";
  b->on_event = on_event;
  b->owner = owner;
  // The handlers go on before the offer is asked for, so no candidate or state change is missed.
  connect_signal(b->webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), b);
  connect_signal(b->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), b);
  connect_signal(b->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), b);
  b->rate_control = settings.rate;
  g_autoptr(GstElement) rtpbin = gst_bin_get_by_name(GST_BIN(b->webrtc), "rtpbin");
  b->rate = rate_control_add(settings.rate, b->webrtc, rtpbin);

  // The last two arguments belong together: the media path is what keep_caps_off_shared_path
  // receives as its data.
  b->branch = fanout_add_branch(b->media, b->webrtc, sink, keep_caps_off_shared_path, b->media);
  // No removal callback was registered with the fan-out, so the owner's reference is dropped here.
  // Disconnecting first releases the handlers' three references, and no offer promise exists yet.
  if (b->branch == nullptr) {
    *why = "the publisher branch does not join the stream";
    b->removed.store(true);
    g_signal_handlers_disconnect_by_data(b->webrtc, b);
    branch_unref(b);
    return nullptr;
  }
  // The promise carries its own reference, as its callback can run after the owner has removed the
  // branch.
  GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, branch_ref(b), branch_unref);
  g_signal_emit_by_name(b->webrtc, "create-offer", nullptr, promise);
  return b;
}

void publisher_branch_apply_answer(PublisherBranch* b, const char* sdp_text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  // Text that parses but has no m= line is refused as well, as it would answer nothing in the
  // offer. The refusal is posted like webrtcbin's own, so the owner handles both in one place.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp_text), strlen(sdp_text), sdp) !=
          GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    post_event(b, PublisherEvent::kAnswerRejected, "the answer is not SDP with a media section");
    return;
  }
  peer_set_remote_description(
      b->webrtc, GST_WEBRTC_SDP_TYPE_ANSWER, sdp,
      gst_promise_new_with_change_func(on_answer_applied, branch_ref(b), branch_unref));
}

// The ancestor test covers elements at any depth inside webrtcbin, whose error messages name the
// inner element as source. b must not be null, while a null source gives false.
bool publisher_branch_owns(const PublisherBranch* b, GstObject* source) {
  return source != nullptr &&
         (source == GST_OBJECT(b->webrtc) || gst_object_has_as_ancestor(source, GST_OBJECT(b->webrtc)));
}

// The order matters: the flag first silences events already queued, then the handlers go, then the
// rate control lets go of the peer while webrtcbin still exists. The caller must not use b
// afterwards, since the fan-out's callback may free it.
void publisher_branch_remove(PublisherBranch* b) {
  if (b == nullptr) return;
  b->removed.store(true);
  g_signal_handlers_disconnect_by_data(b->webrtc, b);
  rate_control_remove(b->rate_control, b->rate);
  b->rate = nullptr;
  // The owner's reference goes with the fan-out's removal.
  fanout_remove_branch(b->media, b->branch, on_fanout_removed, b);
}
