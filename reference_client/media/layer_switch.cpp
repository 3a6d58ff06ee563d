/*
 * Splices two separately encoded VP8 RTP streams into one for a viewer, without a gap in the
 * numbering at a change of layer. Packets of both layers come in through the two pass functions,
 * which hold the switch's lock while a packet is parsed, let through or refused, and renumbered.
 * Setting a target only records a wish: the current layer goes on until a keyframe of the target
 * begins while the viewer is between frames. The offsets fixed at that moment apply to each later
 * packet until the next switch.
 */
#include "media/layer_switch.h"

#include <gst/rtp/rtp.h>

namespace {

// Bytes of the VP8 payload descriptor (RFC 7741 4.2) and the first byte of
// the frame header after it: the longest descriptor is 6.
constexpr gsize kVp8HeadBytes = 7;

uint16_t picture_id_mask(bool long_id) { return long_id ? 0x7fff : 0x7f; }

// Puts the viewer's numbering on a packet of the layer it has (lock held).
bool renumber(LayerSwitch* sw, GstBuffer** buffer, const Vp8PacketInfo& info) {
  // The sum wraps at 16 bits as RTP numbering does: seq 65530 with an offset of 10 becomes 4.
  const uint16_t seq = static_cast<uint16_t>(info.seq + sw->seq_offset);
  const uint16_t picture_id = static_cast<uint16_t>((info.picture_id + sw->picture_id_offset) &
                                                    picture_id_mask(info.long_picture_id));
  // The buffer may be shared with other branches, so it is made writable, copied if need be,
  // before its numbers change.
  if (seq != info.seq || (info.has_picture_id && picture_id != info.picture_id)) {
    *buffer = gst_buffer_make_writable(*buffer);
    const guint8 seq_bytes[2] = {static_cast<guint8>(seq >> 8), static_cast<guint8>(seq & 0xff)};
    gst_buffer_fill(*buffer, 2, seq_bytes, 2);
    if (info.has_picture_id) {
      if (info.long_picture_id) {
        // The top bit must stay set: it marks the id as the two-byte form.
        const guint8 id[2] = {static_cast<guint8>(0x80 | (picture_id >> 8)),
                              static_cast<guint8>(picture_id & 0xff)};
        gst_buffer_fill(*buffer, info.picture_id_offset, id, 2);
      } else {
        const guint8 id = static_cast<guint8>(picture_id);
        gst_buffer_fill(*buffer, info.picture_id_offset, &id, 1);
      }
    }
  }
  sw->passed_any = true;
  sw->last_seq = seq;
  if (info.has_picture_id) sw->last_picture_id = picture_id;
  sw->mid_frame = !info.marker;
  return true;
}

// The first packet of the target layer's keyframe, with the viewer between
// two frames: from here on the viewer gets that layer, numbered on from
// where it was (lock held).
bool switch_here(LayerSwitch* sw, Layer layer, const Vp8PacketInfo& info) {
  // Refused in mid-frame, the switch waits for a later keyframe; joining there would leave the
  // viewer's last frame cut short.
  if (!info.keyframe || sw->mid_frame) return false;
  if (sw->passed_any) {
    // With last_seq 1000 and a keyframe starting at 40, the offset is 961, so this packet goes out
    // as 1001.
    sw->seq_offset = static_cast<uint16_t>(sw->last_seq + 1 - info.seq);
    sw->picture_id_offset = static_cast<uint16_t>(sw->last_picture_id + 1 - info.picture_id);
  }
  sw->current.store(static_cast<int>(layer));
  return true;
}

bool pass_locked(LayerSwitch* sw, Layer layer, GstBuffer** buffer) {
  const Vp8PacketInfo info = vp8_packet_info(*buffer);
  if (!info.valid) return layer_switch_current(sw) == layer;
  if (layer_switch_current(sw) != layer) {
    if (layer_switch_target(sw) != layer || !switch_here(sw, layer, info)) return false;
  }
  return renumber(sw, buffer, info);
}

}  // namespace

const char* layer_name(Layer layer) { return layer == Layer::kLow ? "low" : "full"; }

void layer_switch_set_target(LayerSwitch* sw, Layer layer) { sw->target.store(static_cast<int>(layer)); }

Layer layer_switch_current(const LayerSwitch* sw) { return static_cast<Layer>(sw->current.load()); }

Layer layer_switch_target(const LayerSwitch* sw) { return static_cast<Layer>(sw->target.load()); }

Vp8PacketInfo vp8_packet_info(GstBuffer* buffer) {
  Vp8PacketInfo info;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return info;
  info.seq = gst_rtp_buffer_get_seq(&rtp);
  info.marker = gst_rtp_buffer_get_marker(&rtp);
  const guint header = gst_rtp_buffer_get_header_len(&rtp);
  const guint payload = gst_rtp_buffer_get_payload_len(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  guint8 head[kVp8HeadBytes] = {};
  // Fewer bytes than asked for come back from a short payload, hence the checks of have before
  // each read that decides something.
  const gsize have = gst_buffer_extract(buffer, header, head, MIN(kVp8HeadBytes, payload));
  if (have < 1) return info;
  gsize at = 1;
  bool extended = (head[0] & 0x80) != 0;
  const bool start = (head[0] & 0x10) != 0 && (head[0] & 0x0f) == 0;
  if (extended) {
    if (have < 2) return info;
    const guint8 x = head[1];
    at = 2;
    if (x & 0x80) {
      if (have < at + 1) return info;
      info.has_picture_id = true;
      info.long_picture_id = (head[at] & 0x80) != 0;
      // Counted from the start of the buffer, so that renumber can overwrite the id in place.
      info.picture_id_offset = header + at;
      if (info.long_picture_id) {
        if (have < at + 2) return info;
        info.picture_id = static_cast<uint16_t>(((head[at] & 0x7f) << 8) | head[at + 1]);
        at += 2;
      } else {
        info.picture_id = head[at] & 0x7f;
        at += 1;
      }
    }
    if (x & 0x40) at += 1;  // TL0PICIDX
    if (x & 0x30) at += 1;  // TID, Y, KEYIDX
  }
  info.frame_start = start;
  // Bit 0 of the VP8 frame header is clear on a keyframe; only a frame's first packet carries that
  // header.
  info.keyframe = start && have > at && (head[at] & 0x01) == 0;
  info.valid = true;
  return info;
}

bool layer_switch_pass(LayerSwitch* sw, Layer layer, GstBuffer** buffer) {
  std::lock_guard<std::mutex> hold(sw->lock);
  return pass_locked(sw, layer, buffer);
}

// Takes over the caller's reference to list, and returns that same list when nothing in it
// changed.
GstBufferList* layer_switch_pass_list(LayerSwitch* sw, Layer layer, GstBufferList* list) {
  std::lock_guard<std::mutex> hold(sw->lock);
  const guint n = gst_buffer_list_length(list);
  GstBufferList* out = nullptr;  // made once a packet is dropped or rewritten
  for (guint i = 0; i < n; ++i) {
    GstBuffer* original = gst_buffer_list_get(list, i);
    // This second reference makes gst_buffer_make_writable copy, so a rewritten packet shows as a
    // different pointer below.
    GstBuffer* buffer = gst_buffer_ref(original);
    const bool pass = pass_locked(sw, layer, &buffer);
    if (out == nullptr && (!pass || buffer != original)) {
      out = gst_buffer_list_new_sized(n);
      // If packet 2 is the first to change, 0 and 1 passed untouched and are carried over here.
      for (guint j = 0; j < i; ++j) gst_buffer_list_add(out, gst_buffer_ref(gst_buffer_list_get(list, j)));
    }
    if (out != nullptr && pass) {
      gst_buffer_list_add(out, buffer);
    } else {
      gst_buffer_unref(buffer);
    }
  }
  if (out == nullptr) return list;
  gst_buffer_list_unref(list);
  // Null tells the caller that there is nothing to push.
  if (gst_buffer_list_length(out) == 0) {
    gst_buffer_list_unref(out);
    return nullptr;
  }
  return out;
}
