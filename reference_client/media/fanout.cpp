#include "media/fanout.h"

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>

#include "client/client_log.h"
#include "client/client_state.h"
#include "client/main_context.h"

struct FanoutBranch {
  MediaPath* path = nullptr;
  GstPad* tee_pad = nullptr;
  GstElement* queue = nullptr;
  GstElement* element = nullptr;
  GstPad* queue_sink = nullptr;  // a reference; where the low layer's packets enter too
  LayerSwitch layers;
  GstPad* low_pad = nullptr;  // on the low layer's tee, while the branch takes it
  bool takes_full = false;    // counted in path->full_viewers
  gulong idle_probe = 0;
  bool removing = false;
  std::atomic<bool> unlinked{false};
  void (*done)(gpointer) = nullptr;
  gpointer done_data = nullptr;
};

namespace {

// Packets a branch may hold before it drops its oldest: a little over a
// second of the stream at its usual bitrate.
constexpr guint kBranchQueuePackets = 600;

void forget_branch(MediaPath* path, FanoutBranch* branch) {
  auto& list = path->branches;
  list.erase(std::remove(list.begin(), list.end(), branch), list.end());
}

// Control thread. Releasing the pad waits for a packet it is handing on
// (the pad is deactivated under its stream lock).
void release_low_pad(MediaPath* path, FanoutBranch* branch) {
  if (branch->low_pad == nullptr) return;
  gst_element_release_request_pad(path->layers[1].tee, branch->low_pad);
  gst_object_unref(branch->low_pad);
  branch->low_pad = nullptr;
  if (path->low_viewers.fetch_sub(1) == 1) CLIENT_DEBUG("low layer stopped");
}

// Control thread. The last branch to let go of the full layer leaves its
// encoder idle.
void release_full(MediaPath* path, FanoutBranch* branch) {
  if (!branch->takes_full) return;
  branch->takes_full = false;
  if (path->full_viewers.fetch_sub(1) == 1) CLIENT_DEBUG("full layer idle");
}

// Control thread: the branch is unlinked; nothing streams into it any more.
gboolean finish_removal(gpointer data) {
  FanoutBranch* branch = static_cast<FanoutBranch*>(data);
  MediaPath* path = branch->path;
  release_low_pad(path, branch);
  release_full(path, branch);
  gst_object_unref(branch->queue_sink);
  gst_element_release_request_pad(path->tee, branch->tee_pad);
  gst_object_unref(branch->tee_pad);
  gst_element_set_state(branch->element, GST_STATE_NULL);
  gst_element_set_state(branch->queue, GST_STATE_NULL);
  gst_bin_remove_many(GST_BIN(path->pipeline), branch->queue, branch->element, nullptr);
  forget_branch(path, branch);
  CLIENT_DEBUG("branch %p removed, %zu left", static_cast<void*>(branch), path->branches.size());
  if (branch->done != nullptr) branch->done(branch->done_data);
  delete branch;
  return G_SOURCE_REMOVE;
}

// A sink that is a ghost pad without a target yet (webrtcbin's input
// before negotiation) answers not-linked, and a queue that gets that back
// stops its task for good: until the target is there, the branch's packets
// are dropped here instead. Gone once they pass.
GstPadProbeReturn hold_until_target(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  g_autoptr(GstPad) target = gst_ghost_pad_get_target(GST_GHOST_PAD(data));
  return target != nullptr ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_DROP;
}

// Hands a layer's packets to the branch's queue, those the branch's layer
// switch lets through. The tee hands a branch's flow errors upstream
// (not-negotiated, error), which would stop the shared path and every
// other branch with it: each tee pad delivers its buffers itself, and a
// failing branch fails alone.
GstPadProbeReturn deliver(GstPad* pad, GstPadProbeInfo* info, FanoutBranch* branch, Layer layer) {
  GstFlowReturn ret = GST_FLOW_OK;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = layer_switch_pass_list(&branch->layers, layer,
                                                 gst_buffer_list_ref(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
    if (list != nullptr) ret = gst_pad_chain_list(branch->queue_sink, list);
  } else {
    GstBuffer* buffer = gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info));
    if (layer_switch_pass(&branch->layers, layer, &buffer)) {
      ret = gst_pad_chain(branch->queue_sink, buffer);
    } else {
      gst_buffer_unref(buffer);
    }
  }
  if (ret != GST_FLOW_OK && ret != GST_FLOW_NOT_LINKED && ret != GST_FLOW_FLUSHING) {
    CLIENT_TRACE(pad, "branch returned %s; kept from the shared path", gst_flow_get_name(ret));
  }
  // The probe owns what it was given: returned as handled, it is dropped
  // here.
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(GST_PAD_PROBE_INFO_DATA(info)));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
  return GST_PAD_PROBE_HANDLED;
}

// The full layer's packets, on the tee pad linked to the branch's queue.
GstPadProbeReturn deliver_full(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  FanoutBranch* branch = static_cast<FanoutBranch*>(data);
  g_autoptr(GstPad) peer = gst_pad_get_peer(pad);
  if (peer == nullptr) return GST_PAD_PROBE_OK;
  return deliver(pad, info, branch, Layer::kFull);
}

// The low layer's, on a tee pad linked to nothing: its events (caps,
// segment) stop there, the queue keeps the full layer's, and the two
// layers' packets are alike but for their numbering.
GstPadProbeReturn deliver_low(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  return deliver(pad, info, static_cast<FanoutBranch*>(data), Layer::kLow);
}

void force_keyframe_now(MediaPath* path, MediaLayer* layer) {
  layer->last_keyframe_us.store(g_get_monotonic_time());
  path->counters->keyframes_forced.fetch_add(1, std::memory_order_relaxed);
  g_autoptr(GstPad) tee_sink = gst_element_get_static_pad(layer->tee, "sink");
  // Travels upstream through the payloader to the encoder.
  gst_pad_push_event(tee_sink, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

struct KeyframeTurn {
  MediaPath* path;
  MediaLayer* layer;
};

gboolean on_keyframe_turn(gpointer data) {
  KeyframeTurn* turn = static_cast<KeyframeTurn*>(data);
  turn->layer->keyframe_waiting.store(false);
  force_keyframe_now(turn->path, turn->layer);
  return G_SOURCE_REMOVE;
}

void free_keyframe_turn(gpointer data) { delete static_cast<KeyframeTurn*>(data); }

void request_keyframe(MediaPath* path, Layer which) {
  MediaLayer* layer = &path->layers[static_cast<int>(which)];
  const int64_t since = g_get_monotonic_time() - layer->last_keyframe_us.load();
  if (since >= kKeyframeSpacingUs) {
    if (!layer->keyframe_waiting.load()) force_keyframe_now(path, layer);
    return;
  }
  if (layer->keyframe_waiting.exchange(true)) return;  // one is waiting already
  attach_source(path->control,
                g_timeout_source_new(static_cast<guint>((kKeyframeSpacingUs - since) / 1000) + 1),
                on_keyframe_turn, new KeyframeTurn{path, layer}, free_keyframe_turn, true);
}

// The peer behind a branch asks for a keyframe (a PLI or FIR turned into
// an upstream event by its webrtcbin, or a NACK past the retransmission
// history): of the layer it has or is about to get, coalesced with every
// other branch's.
GstPadProbeReturn on_branch_keyframe_request(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  FanoutBranch* branch = static_cast<FanoutBranch*>(data);
  fanout_request_branch_keyframe(branch->path, branch);
  return GST_PAD_PROBE_DROP;
}

// Control thread. A branch takes the full layer again (a newcomer, a
// viewer moving up) while its encoder is idle because every other branch
// is on the low layer: the encoder is told to start with a keyframe
// before it gets a frame, so that the newcomer's picture, or the move up,
// does not wait for the next periodic one. True when it did.
bool take_full(MediaPath* path, FanoutBranch* branch) {
  if (branch->takes_full) return false;
  branch->takes_full = true;
  const bool resumed = path->full_viewers.load() == 0 && path->low_viewers.load() > 0;
  if (resumed) {
    CLIENT_DEBUG("full layer resumed");
    path->layers[0].resumed_us.store(g_get_monotonic_time());
    force_keyframe_now(path, &path->layers[0]);
  }
  path->full_viewers.fetch_add(1);
  return resumed;
}

void unlink_branch(FanoutBranch* branch) {
  g_autoptr(GstPad) queue_sink = gst_element_get_static_pad(branch->queue, "sink");
  gst_pad_unlink(branch->tee_pad, queue_sink);
}

// Runs on the streaming thread between two buffers (or at once on the
// caller's thread when the pad is idle): the only safe moment to unlink.
// The rest waits for the control thread, which may not be here: a branch
// is never set to NULL from its own streaming thread, and the tee pad
// whose probe this is must outlive the probe.
GstPadProbeReturn on_tee_pad_idle(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  FanoutBranch* branch = static_cast<FanoutBranch*>(data);
  if (branch->unlinked.exchange(true)) return GST_PAD_PROBE_REMOVE;
  unlink_branch(branch);
  attach_source(branch->path->control, g_idle_source_new(), finish_removal, branch, nullptr, true);
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

FanoutBranch* fanout_add_branch(MediaPath* path, GstElement* element, GstPad* sink, BranchPrepare prepare,
                                gpointer data) {
  gst_object_ref_sink(element);
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  if (queue == nullptr) {
    gst_object_unref(element);
    return nullptr;
  }
  g_object_set(queue, "max-size-buffers", kBranchQueuePackets, "max-size-bytes", 0, "max-size-time",
               static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");  // drop the oldest
  gst_bin_add_many(GST_BIN(path->pipeline), GST_ELEMENT(gst_object_ref(queue)), element, nullptr);
  g_autoptr(GstPad) queue_src = gst_element_get_static_pad(queue, "src");
  g_autoptr(GstPad) queue_sink = gst_element_get_static_pad(queue, "sink");
  if (GST_IS_GHOST_PAD(sink)) {
    gst_pad_add_probe(
        queue_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        hold_until_target, gst_object_ref(sink), gst_object_unref);
  }
  FanoutBranch* branch = new FanoutBranch;
  branch->path = path;
  branch->queue = queue;
  branch->element = element;
  branch->queue_sink = GST_PAD(gst_object_ref(queue_sink));
  gst_pad_add_probe(queue_src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_branch_keyframe_request, branch,
                    nullptr);
  if (prepare != nullptr) prepare(queue_src, data);
  // Running before the tee feeds it: a queue still flushing would answer
  // the tee's push with "flushing", which travels upstream and stops the
  // shared path's own queue for good.
  GstPad* tee_pad = nullptr;
  const bool running =
      gst_pad_link(queue_src, sink) == GST_PAD_LINK_OK && gst_element_sync_state_with_parent(element) &&
      gst_element_sync_state_with_parent(queue) &&
      (tee_pad = gst_element_request_pad_simple(path->tee, "src_%u")) != nullptr &&
      gst_pad_add_probe(
          tee_pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          deliver_full, branch, nullptr) != 0 &&
      gst_pad_link(tee_pad, queue_sink) == GST_PAD_LINK_OK;
  if (!running) {
    if (tee_pad != nullptr) {
      gst_pad_unlink(tee_pad, queue_sink);
      gst_element_release_request_pad(path->tee, tee_pad);
      gst_object_unref(tee_pad);
    }
    gst_element_set_state(element, GST_STATE_NULL);
    gst_element_set_state(queue, GST_STATE_NULL);
    gst_bin_remove_many(GST_BIN(path->pipeline), queue, element, nullptr);
    gst_object_unref(queue);
    gst_object_unref(element);
    gst_object_unref(branch->queue_sink);
    delete branch;  // the queue's pads, and their probes, are gone with it
    return nullptr;
  }
  branch->tee_pad = tee_pad;
  // The pipeline holds the elements from here on.
  gst_object_unref(queue);
  gst_object_unref(element);
  path->branches.push_back(branch);
  take_full(path, branch);
  path->attached.fetch_add(1);
  CLIENT_DEBUG("branch %p added, %zu in all", static_cast<void*>(branch), path->branches.size());
  return branch;
}

void fanout_remove_branch(MediaPath* path, FanoutBranch* branch, void (*done)(gpointer), gpointer data) {
  if (branch->removing) return;
  branch->removing = true;
  branch->done = done;
  branch->done_data = data;
  path->attached.fetch_sub(1);
  release_low_pad(path, branch);
  release_full(path, branch);
  branch->idle_probe =
      gst_pad_add_probe(branch->tee_pad, GST_PAD_PROBE_TYPE_IDLE, on_tee_pad_idle, branch, nullptr);
}

void fanout_request_keyframe(MediaPath* path) { request_keyframe(path, Layer::kFull); }

void fanout_request_branch_keyframe(MediaPath* path, FanoutBranch* branch) {
  request_keyframe(path, layer_switch_target(&branch->layers));
}

void fanout_set_layer(MediaPath* path, FanoutBranch* branch, Layer layer) {
  if (branch->removing) return;
  const bool moving = layer_switch_target(&branch->layers) != layer;
  layer_switch_set_target(&branch->layers, layer);
  const bool needs_low = layer == Layer::kLow || layer_switch_current(&branch->layers) == Layer::kLow;
  if (needs_low && branch->low_pad == nullptr) {
    GstPad* pad = gst_element_request_pad_simple(path->layers[1].tee, "src_%u");
    if (pad == nullptr) {
      layer_switch_set_target(&branch->layers, Layer::kFull);
      return;
    }
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        deliver_low, branch, nullptr);
    branch->low_pad = pad;
    if (path->low_viewers.fetch_add(1) == 0) CLIENT_DEBUG("low layer started");
  } else if (!needs_low) {
    release_low_pad(path, branch);
  }
  // The same for the full layer: let go of once on the low one for good.
  const bool needs_full = layer == Layer::kFull || layer_switch_current(&branch->layers) == Layer::kFull;
  const bool resumed = needs_full && take_full(path, branch);
  if (!needs_full) release_full(path, branch);
  if (moving) {
    CLIENT_DEBUG("branch %p: to the %s layer", static_cast<void*>(branch), layer_name(layer));
    if (!resumed) request_keyframe(path, layer);
  }
}

Layer fanout_branch_layer(const FanoutBranch* branch) { return layer_switch_current(&branch->layers); }

void fanout_remove_all(MediaPath* path) {
  // With the pipeline in NULL no probe fires any more: the branches whose
  // removal was under way, and those still attached, are unlinked here.
  const std::vector<FanoutBranch*> left = path->branches;
  for (FanoutBranch* branch : left) {
    if (branch->unlinked.exchange(true)) continue;  // its finish is queued already
    if (branch->idle_probe != 0) gst_pad_remove_probe(branch->tee_pad, branch->idle_probe);
    if (!branch->removing) path->attached.fetch_sub(1);
    branch->removing = true;
    release_low_pad(path, branch);
    release_full(path, branch);
    unlink_branch(branch);
    finish_removal(branch);
  }
}
