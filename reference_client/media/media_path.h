// The client's one media path, built at create and playing until destroy:
//   appsrc "frames" ! queue ! videoconvert ! I420 BT.601 ! vp8enc
//   ! rtpvp8pay "payloader" ! tee "fanout"
// Every consumer of the stream (a viewer's webrtcbin, a publisher) is a
// branch of the tee (fanout.h): the picture is encoded once for all of
// them, and only while at least one branch is attached.
#pragma once

#include <gst/gst.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

struct ClientCounters;
struct FanoutBranch;

struct MediaPath {
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* tee = nullptr;
  GMainContext* control = nullptr;  // where branches are torn down
  ClientCounters* counters = nullptr;
  uint32_t ssrc = 0;  // of the payloader's RTP stream
  int payload_type = 96;

  // Frames that left the shared path (their last packet, marked, reached
  // the tee).
  std::atomic<uint64_t> frames_out{0};
  // Branches attached now; read by the frame intake on the host's thread.
  std::atomic<int> attached{0};
  // Forced keyframes (fanout_request_keyframe): when the last one was
  // asked of the encoder, and whether one is waiting for its turn.
  std::atomic<int64_t> last_keyframe_us{0};
  std::atomic<bool> keyframe_waiting{false};
  // Every branch not yet torn down (control thread only).
  std::vector<FanoutBranch*> branches;
};

// Builds the path (not yet playing). Null and why on failure.
MediaPath* media_path_new(int bitrate_kbps, GMainContext* control, ClientCounters* counters,
                          std::string* why);
// To PLAYING. False when the pipeline refuses.
bool media_path_start(MediaPath* path);
// Stops the shared elements (appsrc to payloader) and starts them again,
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
