// One viewer's place between the two layers of the stream: which layer's
// packets it gets, and how they are numbered so that the viewer sees one
// unbroken stream across a switch.
//
// Both layers' payloaders share the ssrc and the timestamp offset, and
// take their frames from the same source with the same times, so a frame
// carries the same RTP timestamp in either layer; only the sequence
// numbers and the VP8 picture IDs run apart. Each is rewritten here by an
// offset, fixed at a switch so that the new layer's first packet follows
// the last one the viewer had. A viewer that never switched has both
// offsets at 0 and its packets pass untouched (still shared with every
// other viewer's).
//
// A switch is asked for by naming the target layer; it happens at the
// first packet of a keyframe of that layer that comes while the layer the
// viewer has is between two frames (its last packet carried the marker),
// so the viewer gets no half frame. Until then the target layer's packets
// are dropped and the current layer's go on.
//
// The packets of the two layers come on their own streaming threads:
// every call but new/free may come from any thread.
#pragma once

#include <gst/gst.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

enum class Layer : int { kFull = 0, kLow = 1 };
constexpr int kLayerCount = 2;

const char* layer_name(Layer layer);

struct LayerSwitch {
  std::atomic<int> current{0};  // the layer the viewer gets
  std::atomic<int> target{0};   // the layer it is to get

  // The numbering, under lock.
  std::mutex lock;
  bool passed_any = false;
  bool mid_frame = false;  // the last packet passed had no marker
  uint16_t last_seq = 0;   // as the viewer saw it
  uint16_t last_picture_id = 0;
  uint16_t seq_offset = 0;
  uint16_t picture_id_offset = 0;
};

void layer_switch_set_target(LayerSwitch* sw, Layer layer);
Layer layer_switch_current(const LayerSwitch* sw);
Layer layer_switch_target(const LayerSwitch* sw);

// Takes one packet of layer: true when it goes on to the viewer (then
// *buffer may have been replaced by a rewritten copy), false when it is
// to be dropped (*buffer untouched; the caller drops it).
bool layer_switch_pass(LayerSwitch* sw, Layer layer, GstBuffer** buffer);
// The same for a list (one frame, as rtpvp8pay pushes them): the list of
// what goes on (the same list when all of it does and none is rewritten),
// or null when nothing does. Takes list.
GstBufferList* layer_switch_pass_list(LayerSwitch* sw, Layer layer, GstBufferList* list);

// What a VP8 RTP packet says about its frame, read without mapping the
// payload (the payloader's buffers share the encoder's memory).
struct Vp8PacketInfo {
  bool valid = false;
  uint16_t seq = 0;
  bool marker = false;
  bool frame_start = false;  // S set and partition 0
  bool keyframe = false;     // frame_start and the frame header's P bit clear
  bool has_picture_id = false;
  bool long_picture_id = false;  // 15 bits (else 7)
  guint picture_id_offset = 0;   // of its first byte in the buffer
  uint16_t picture_id = 0;
};
Vp8PacketInfo vp8_packet_info(GstBuffer* buffer);
