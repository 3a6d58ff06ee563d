// The client's one media path, built at create and playing until destroy:
//   appsrc "frames" ! queue ! videoconvert ! I420 BT.601 ! tee "raw"
//   raw. ! vp8enc "encoder" ! rtpvp8pay "payloader" ! tee "fanout"
//   raw. ! queue ! videoscale ! half size ! vp8enc "low_encoder"
//        ! rtpvp8pay "low_payloader" ! tee "low_fanout"
// Every consumer of the stream (a viewer's webrtcbin, a publisher) is a
// branch of the full layer's tee (fanout.h): the picture is encoded once
// for all of them, and only while at least one branch is attached. Each
// layer is encoded only while at least one consumer takes it (or is on its
// way to or from it): the low layer, at half the width and height, while a
// viewer is moved down to it, the full layer while any branch is not on
// the low one for good. An idle layer's frames are dropped before its
// encoder (the low one's before its queue). Both payloaders share the ssrc
// and the timestamp offset (layer_switch.h).
#pragma once

#include <gst/gst.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "media/layer_switch.h"

struct ClientCounters;
struct FanoutBranch;

// One encode of the picture and the tee its packets leave by.
struct MediaLayer {
  GstElement* encoder = nullptr;
  GstElement* tee = nullptr;
  // Forced keyframes (fanout_request_keyframe): when the last one was
  // asked of the encoder, and whether one is waiting for its turn.
  std::atomic<int64_t> last_keyframe_us{0};
  std::atomic<bool> keyframe_waiting{false};
  // When its encoder last got frames again after being left idle (the
  // full layer's, while every viewer is on the low one; 0: never).
  std::atomic<int64_t> resumed_us{0};
};

struct MediaPath {
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* tee = nullptr;  // the full layer's, layers[0].tee
  MediaLayer layers[kLayerCount];
  GstElement* low_size = nullptr;  // the low layer's capsfilter
  // Viewers taking the low layer (or on their way to it): while 0 its
  // encoder gets no frames. Written on the control thread.
  std::atomic<int> low_viewers{0};
  // Branches taking the full layer (or on their way to or from it): while
  // 0 its encoder gets no frames, and its first frame when it gets some
  // again is a keyframe. Written on the control thread.
  std::atomic<int> full_viewers{0};
  GMainContext* control = nullptr;  // where branches are torn down
  ClientCounters* counters = nullptr;
  uint32_t ssrc = 0;  // of the payloader's RTP stream
  int payload_type = 96;

  // Frames that left the shared path (their last packet, marked, reached
  // the tee).
  std::atomic<uint64_t> frames_out{0};
  std::atomic<uint64_t> bytes_out{0};  // of the full layer's packets
  // The same for the low layer (frames only).
  std::atomic<uint64_t> low_frames_out{0};
  // Branches attached now; read by the frame intake on the host's thread.
  std::atomic<int> attached{0};
  // Every branch not yet torn down (control thread only).
  std::vector<FanoutBranch*> branches;
};

// Builds the path (not yet playing). Null and why on failure.
MediaPath* media_path_new(int bitrate_kbps, GMainContext* control, ClientCounters* counters,
                          std::string* why);
// To PLAYING. False when the pipeline refuses.
bool media_path_start(MediaPath* path);
// Stops the shared elements (appsrc to both payloaders) and starts them again,
// which clears a stopped stream (not negotiated, an error): the tee and
// its branches keep running. False when one does not start.
bool media_path_restart(MediaPath* path);
// To NULL, with every branch that is still attached or on its way out
// torn down. Not on a streaming thread.
void media_path_stop(MediaPath* path);
void media_path_free(MediaPath* path);

// The payloader's output caps, which the viewers' codec preferences follow
// (VP8, its payload type and ssrc).
GstCaps* media_path_rtp_caps(const MediaPath* path);
