// Branches of the media path's tee, added and removed while it plays,
// without disturbing the other branches. Knows nothing of WebRTC: a branch
// is any element that takes the RTP stream on one of its pads.
//
// Each branch is tee pad ! queue (leaky: a slow consumer loses its own
// packets, never stalls the others) ! the caller's element (packets are
// held back while its input is a ghost pad not yet linked inside it). A
// branch that fails (a flow error) fails alone: the shared path goes on. Added: linked
// while running and brought to the pipeline's state; the newcomer asks for
// a keyframe (fanout_request_keyframe) once it can take one (a WebRTC peer:
// when its connection is up; what comes before is lost anyway, and a
// keyframe spent then starves the next one of bits). Removed: unlinked from an idle probe on its tee pad
// (never mid-buffer), then, off the streaming thread, set to NULL and
// taken out of the pipeline, and its tee pad released.
// Control thread only, unless said otherwise.
#pragma once

#include <gst/gst.h>

#include "media/media_path.h"

// Takes element (floating or owned: the pipeline gets it), puts it in the
// pipeline behind a queue of its own and links the queue to sink, a pad of
// element. prepare (may be null) is called with the queue's output pad
// before anything flows, for the caller's probes on the branch's packets.
// Returns the branch, or null (element discarded) on failure.
using BranchPrepare = void (*)(GstPad* output, gpointer data);
FanoutBranch* fanout_add_branch(MediaPath* path, GstElement* element, GstPad* sink,
                                BranchPrepare prepare = nullptr, gpointer data = nullptr);

// Starts the removal of branch; done(data) runs on the control thread once
// its elements are in NULL and out of the pipeline. The handle is invalid
// from here on. The frame intake stops feeding the path at once when this
// was the last branch.
void fanout_remove_branch(MediaPath* path, FanoutBranch* branch, void (*done)(gpointer), gpointer data);

// Asks the encoder for a keyframe, so that a newcomer's first picture, or
// a viewer's after a loss, does not wait for the next periodic one (any
// thread). One encoder serves every branch, and each keyframe costs every
// viewer its bits: requests are coalesced to at most one keyframe per
// kKeyframeSpacingUs. A request within that time of the last keyframe is
// kept and served when the time is up, so a viewer who asked right after
// another's keyframe waits up to that long more for its picture. A
// branch's own requests (webrtcbin turns the peer's PLI and FIR into an
// upstream force-key-unit event) end at its boundary and come here.
// Each layer has its own encoder and coalesces its own requests. This one
// is the full layer's.
constexpr int64_t kKeyframeSpacingUs = 500 * 1000;
void fanout_request_keyframe(MediaPath* path);
// Of the layer the branch gets, or is on its way to (any thread).
void fanout_request_branch_keyframe(MediaPath* path, FanoutBranch* branch);

// Which layer the branch is to get (layer_switch.h): it is moved at that
// layer's next keyframe, asked for now. The low layer runs while some
// branch takes it or is on its way to or from it; called again with the
// same layer, the branch's low tee pad goes once it is back on the full
// layer for good. Likewise the full layer is encoded while some branch
// takes it or is on its way to or from it: with every branch on the low
// layer for good, its encoder is idle until one takes it again. Every
// branch starts on the full layer.
void fanout_set_layer(MediaPath* path, FanoutBranch* branch, Layer layer);
// The layer the branch gets now (any thread).
Layer fanout_branch_layer(const FanoutBranch* branch);

// Tears down every branch left, with the pipeline already in NULL (called
// by media_path_stop).
void fanout_remove_all(MediaPath* path);
