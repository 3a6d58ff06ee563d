#include "viewers/payload_retag.h"

#include <gst/rtp/rtp.h>

namespace {

gboolean retag_buffer(GstBuffer** buffer, guint /*index*/, gpointer data) {
  *buffer = gst_buffer_make_writable(*buffer);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(GPOINTER_TO_INT(data)));
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

GstPadProbeReturn on_branch_data(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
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
    GstCaps* retagged = gst_caps_copy(caps);
    gst_caps_set_simple(retagged, "payload", G_TYPE_INT, GPOINTER_TO_INT(data), nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(retagged);
    gst_caps_unref(retagged);
    gst_event_unref(event);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void retag_payload_type(GstPad* pad, int from, int to) {
  if (from == to) return;
  const auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                  GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  gst_pad_add_probe(pad, types, on_branch_data, GINT_TO_POINTER(to), nullptr);
}
