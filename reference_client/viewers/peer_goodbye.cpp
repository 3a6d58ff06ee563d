#include "viewers/peer_goodbye.h"

#include <atomic>

#include "client/client_log.h"
#include "client/main_context.h"

namespace {

constexpr guint kPollMs = 10;
// The alert goes out on the DTLS element's own thread: a moment before
// the transport is stopped.
constexpr gint64 kAlertFlushUs = 30 * 1000;

struct Goodbye {
  GstElement* webrtc;
  void (*done)(gpointer);
  gpointer data;
  gint64 started_us;
  gint64 alert_sent_us = 0;
  // Set on the RTCP thread when the end of stream passes rtpbin's RTCP
  // output: the BYE is out before it.
  std::atomic<bool> bye_sent{false};
  std::atomic<int> refs{2};  // the poll's and the probe's
};

void goodbye_unref(gpointer data) {
  Goodbye* g = static_cast<Goodbye*>(data);
  if (g->refs.fetch_sub(1) != 1) return;
  gst_object_unref(g->webrtc);
  delete g;
}

GstPadProbeReturn on_rtcp_output(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  static_cast<Goodbye*>(data)->bye_sent.store(true);
  return GST_PAD_PROBE_REMOVE;
}

gint find_factory(gconstpointer item, gconstpointer name) {
  GstElement* element = GST_ELEMENT(g_value_get_object(static_cast<const GValue*>(item)));
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), static_cast<const char*>(name)) == 0 ? 0
                                                                                                        : 1;
}

GstElement* find_element(GstElement* webrtc, const char* factory) {
  g_autoptr(GstIterator) it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue found = G_VALUE_INIT;
  if (!gst_iterator_find_custom(it, find_factory, &found, const_cast<char*>(factory))) return nullptr;
  GstElement* element = GST_ELEMENT(g_value_dup_object(&found));
  g_value_unset(&found);
  return element;
}

// The DTLS element's input ends: it sends close_notify.
void close_dtls(GstElement* webrtc) {
  g_autoptr(GstElement) encoder = find_element(webrtc, "dtlssrtpenc");
  if (encoder == nullptr) return;
  // webrtcbin asks for this input whether or not a data channel uses it.
  g_autoptr(GstPad) data_sink = gst_element_get_static_pad(encoder, "data_sink");
  if (data_sink == nullptr) return;
  gst_pad_send_event(data_sink, gst_event_new_stream_start("cvchat-goodbye"));
  gst_pad_send_event(data_sink, gst_event_new_eos());
}

gboolean on_goodbye_poll(gpointer data) {
  Goodbye* g = static_cast<Goodbye*>(data);
  const gint64 now = g_get_monotonic_time();
  const bool over_budget = now - g->started_us > static_cast<gint64>(kGoodbyeBudgetMs) * 1000;
  if (g->alert_sent_us == 0 && (g->bye_sent.load() || over_budget)) {
    if (!g->bye_sent.load()) CLIENT_DEBUG("%s: no RTCP BYE went out in time", GST_OBJECT_NAME(g->webrtc));
    close_dtls(g->webrtc);
    g->alert_sent_us = now;
  }
  if (g->alert_sent_us == 0 || now - g->alert_sent_us < kAlertFlushUs) return G_SOURCE_CONTINUE;
  g->done(g->data);
  return G_SOURCE_REMOVE;
}

}  // namespace

void peer_say_goodbye(GMainContext* context, GstElement* webrtc, GstPad* sink, void (*done)(gpointer),
                      gpointer data) {
  Goodbye* g = new Goodbye{GST_ELEMENT(gst_object_ref(webrtc)), done, data, g_get_monotonic_time()};
  g_autoptr(GstElement) rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  g_autoptr(GstPad) rtcp =
      rtpbin != nullptr ? gst_element_get_static_pad(rtpbin, "send_rtcp_src_0") : nullptr;
  if (rtcp != nullptr) {
    gst_pad_add_probe(rtcp, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_rtcp_output, g, goodbye_unref);
  } else {
    g->bye_sent.store(true);  // no session: nothing to say it in
    goodbye_unref(g);
  }
  // rtpsession answers the end of its stream with a BYE for the source.
  gst_pad_send_event(sink, gst_event_new_eos());
  attach_source(context, g_timeout_source_new(kPollMs), on_goodbye_poll, g, goodbye_unref, true);
}
