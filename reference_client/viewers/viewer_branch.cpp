// The viewer's branch of the tee, as its packets leave for webrtcbin: the
// gate, the frame count and the viewer's payload type.
#include <gst/rtp/rtp.h>

#include "media/media_path.h"
#include "viewers/payload_retag.h"
#include "viewers/viewer_session_state.h"

namespace {

// Counts the viewer's frames: the last packet of each carries the marker.
gboolean count_frame(GstBuffer** buffer, guint /*index*/, gpointer data) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) {
    if (gst_rtp_buffer_get_marker(&rtp)) static_cast<ViewerSession*>(data)->frames_sent.fetch_add(1);
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

GstPadProbeReturn on_branch_packets(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if (!static_cast<ViewerSession*>(data)->gate_open.load(std::memory_order_acquire))
    return GST_PAD_PROBE_DROP;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    gst_buffer_list_foreach(GST_PAD_PROBE_INFO_BUFFER_LIST(info), count_frame, data);
  } else if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    count_frame(&buffer, 0, data);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Before the branch's first packet: its gate and frame count, then this
// viewer's payload type (probes run in the order they were added).
void prepare_branch(GstPad* output, gpointer data) {
  ViewerSession* s = static_cast<ViewerSession*>(data);
  gst_pad_add_probe(output,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_branch_packets, session_ref(s), session_unref);
  g_autoptr(GstCaps) shared = media_path_rtp_caps(s->client->media);
  retag_payload_type(output, shared, s->vp8_payload, s->twcc_extension_id);
}
