#include "viewers/payload_retag.h"

#include <gst/rtp/rtp.h>

#include "viewers/session_description.h"

namespace {

struct Retag {
  int from;
  int to;
  int twcc_id;       // 0: no transport-wide extension
  GstCaps* offered;  // what the shared path makes, as this branch sees it
};

gboolean retag_buffer(GstBuffer** buffer, guint /*index*/, gpointer data) {
  const Retag* retag = static_cast<Retag*>(data);
  *buffer = gst_buffer_make_writable(*buffer);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_WRITE, &rtp)) {
    if (retag->from != retag->to) gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(retag->to));
    // A placeholder: the viewer's RTP session numbers the packet as it
    // leaves (its TWCC manager writes only into an extension already
    // there), so the numbers run on this viewer's transport alone.
    gpointer present = nullptr;
    if (retag->twcc_id != 0 && !gst_rtp_buffer_get_extension_onebyte_header(
                                   &rtp, static_cast<guint8>(retag->twcc_id), 0, &present, nullptr)) {
      const guint8 placeholder[2] = {0, 0};
      gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(retag->twcc_id), placeholder,
                                                  sizeof placeholder);
    }
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

// The shared caps as this branch's peer gets them: its payload type and,
// when it takes them, the transport-wide extension under its ID (an
// "extmap-N" field, which tells the RTP session which extension to number).
GstCaps* branch_caps(const GstCaps* caps, int payload, int twcc_id) {
  GstCaps* copy = gst_caps_copy(caps);
  g_autofree gchar* extmap = twcc_id != 0 ? g_strdup_printf("extmap-%d", twcc_id) : nullptr;
  for (guint i = 0; i < gst_caps_get_size(copy); ++i) {
    GstStructure* s = gst_caps_get_structure(copy, i);
    if (gst_structure_has_field(s, "payload")) gst_structure_set(s, "payload", G_TYPE_INT, payload, nullptr);
    if (extmap != nullptr) gst_structure_set(s, extmap, G_TYPE_STRING, kTwccExtensionUri, nullptr);
  }
  return copy;
}

// The shared path's questions are answered here and never reach the peer:
// what the branch takes is whatever the shared path offers (its filter, or
// anything), and it accepts all it is given. Whether the peer's webrtcbin
// takes the retagged stream is that branch's own affair: a refusal there
// fails that branch alone (fanout.h).
bool answer_shared_query(GstQuery* query) {
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      g_autoptr(GstCaps) any = filter != nullptr ? gst_caps_ref(filter) : gst_caps_new_any();
      gst_query_set_caps_result(query, any);
      return true;
    }
    case GST_QUERY_ACCEPT_CAPS: gst_query_set_accept_caps_result(query, TRUE); return true;
    default: return false;
  }
}

// And the peer's question, what the branch can give, is answered with
// the shared stream as the peer will get it (its own payload type): the
// payloader would answer with its own number, or its template's range.
bool answer_peer_query(GstQuery* query, const Retag* retag) {
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return false;
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  g_autoptr(GstCaps) result = filter != nullptr
                                  ? gst_caps_intersect_full(filter, retag->offered, GST_CAPS_INTERSECT_FIRST)
                                  : gst_caps_ref(retag->offered);
  gst_query_set_caps_result(query, result);
  return true;
}

GstPadProbeReturn on_branch_data(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  Retag* retag = static_cast<Retag*>(data);
  const bool retagging = retag->from != retag->to || retag->twcc_id != 0;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM) {
    return answer_shared_query(GST_PAD_PROBE_INFO_QUERY(info)) ? GST_PAD_PROBE_HANDLED : GST_PAD_PROBE_OK;
  }
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_QUERY_UPSTREAM) {
    return answer_peer_query(GST_PAD_PROBE_INFO_QUERY(info), retag) ? GST_PAD_PROBE_HANDLED
                                                                    : GST_PAD_PROBE_OK;
  }
  if (!retagging) return GST_PAD_PROBE_OK;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    retag_buffer(&buffer, 0, data);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, retag_buffer, data);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
             event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    g_autoptr(GstCaps) retagged = branch_caps(caps, retag->to, retag->twcc_id);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(retagged);
    gst_event_unref(event);
  }
  return GST_PAD_PROBE_OK;
}

void free_retag(gpointer data) {
  Retag* retag = static_cast<Retag*>(data);
  gst_caps_unref(retag->offered);
  delete retag;
}

}  // namespace

void retag_payload_type(GstPad* pad, const GstCaps* shared, int to, int twcc_extension_id) {
  int from = -1;
  gst_structure_get_int(gst_caps_get_structure(shared, 0), "payload", &from);
  Retag* retag = new Retag{from, to, twcc_extension_id, branch_caps(shared, to, twcc_extension_id)};
  // The query probe sees a query before it goes on (PUSH): answered, it
  // goes no further.
  const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                  GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                  GST_PAD_PROBE_TYPE_QUERY_BOTH | GST_PAD_PROBE_TYPE_PUSH);
  gst_pad_add_probe(pad, types, on_branch_data, retag, free_retag);
}
