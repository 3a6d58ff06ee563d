#include "client/control_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "client/client_log.h"
#include "client/main_context.h"
#include "http/signalling_server.h"
#include "janus_publish/janus_publisher.h"
#include "media/media_path.h"
#include "media/path_watchdog.h"
#include "rate/rate_control.h"
#include "viewers/peer_warm_up.h"
#include "viewers/viewer_session.h"

namespace {

// How the start went, handed from the new thread to the starter.
struct StartReport {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool listening = false;
  std::string error;
};

// An error inside a viewer's webrtcbin ends that viewer, one inside the
// publisher's starts publishing over; one in the shared part of the path
// is logged and the path rebuilt (path_watchdog.h).
gboolean on_bus_message(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  const bool fatal = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (!fatal && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) return G_SOURCE_CONTINUE;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* debug = nullptr;
  if (fatal) {
    gst_message_parse_error(message, &error, &debug);
  } else {
    gst_message_parse_warning(message, &error, &debug);
  }
  const char* why = error != nullptr ? error->message : "?";
  const bool viewer = fatal && viewer_sessions_element_failed(client, message->src, why);
  const bool publisher = fatal && !viewer && janus_publisher_element_failed(client->janus, message->src, why);
  // Only the log hears the element's own account (a viewer's reply does
  // not): for a publisher, which has no one else to tell.
  if (publisher && debug != nullptr)
    CLIENT_LOG("janus: that error came from %s: %s", GST_OBJECT_NAME(message->src), debug);
  if (!fatal || (!viewer && !publisher)) {
    g_autofree gchar* what =
        g_strdup_printf("%s from %s: %s", fatal ? "error" : "warning", GST_OBJECT_NAME(message->src), why);
    if (fatal) {
      path_watchdog_on_error(client, what);
    } else {
      CLIENT_LOG("pipeline %s", what);
    }
  }
  return G_SOURCE_CONTINUE;
}

bool start_media(ReferenceClient* client, GSource** bus_watch, std::string* error) {
  client->media = media_path_new(client->bitrate_kbps, client->context, &client->counters, error);
  if (client->media == nullptr) return false;
  client->rate = rate_control_new(client->bitrate_kbps, client->media);
  if (client->rate == nullptr) {
    *error = "the congestion settings do not read";
    return false;
  }
  rate_control_start(client->rate, client->context);
  g_autoptr(GstBus) bus = gst_element_get_bus(client->media->pipeline);
  *bus_watch = attach_source(client->context, gst_bus_create_watch(bus), G_SOURCE_FUNC(on_bus_message),
                             client, nullptr);
  if (!media_path_start(client->media)) {
    *error = "the media path does not start";
    return false;
  }
  path_watchdog_start(client);
  return true;
}

void run_control_thread(ReferenceClient* client, StartReport* report) {
  pthread_setname_np(pthread_self(), "cvw-signalling");
  g_main_context_push_thread_default(client->context);
  std::string error;
  GSource* bus_watch = nullptr;
  const bool listening = start_media(client, &bus_watch, &error) && signalling_server_open(client, &error);
  {
    std::lock_guard<std::mutex> lock(report->mutex);
    report->done = true;
    report->listening = listening;
    report->error = error;
    report->changed.notify_one();
  }
  // The report lives on the starter's stack: not touched from here on.
  if (listening && client->janus_settings != nullptr) {
    client->janus = janus_publisher_start(*client->janus_settings, client->media, client->rate);
  }
  if (listening) g_main_loop_run(client->loop);
  path_watchdog_stop(client);
  if (client->media != nullptr) media_path_stop(client->media);
  clear_source(&bus_watch);
  // Whatever was queued last (closing connections, branches torn down)
  // runs now, so that nothing waits in the context when it is freed.
  while (g_main_context_iteration(client->context, FALSE)) {
  }
  rate_control_free(client->rate);
  client->rate = nullptr;
  g_main_context_pop_thread_default(client->context);
}

// Long enough for the replies of the last requests to be written out.
constexpr guint kReplyFlushMs = 50;

gboolean close_and_quit(gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  // Viewers that ended mid-gathering hand their branches over shortly.
  if (client->settling_viewers > 0) return G_SOURCE_CONTINUE;
  signalling_server_close(client);
  g_main_loop_quit(client->loop);
  return G_SOURCE_REMOVE;
}

void flush_and_quit(gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  client->janus = nullptr;
  attach_source(client->context, g_timeout_source_new(kReplyFlushMs), close_and_quit, client, nullptr, true);
}

// The viewers end at once; Janus is left within its bounded time
// (kJanusLeaveBudgetMs) before the loop ends.
gboolean shut_down(gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  client->closing = true;
  viewer_sessions_end_all(client, "the stream is shutting down");
  if (client->janus != nullptr) {
    janus_publisher_stop(client->janus, flush_and_quit, client);
  } else {
    flush_and_quit(client);
  }
  return G_SOURCE_REMOVE;
}

void release_context(ReferenceClient* client) {
  media_path_free(client->media);
  client->media = nullptr;
  g_main_loop_unref(client->loop);
  g_main_context_unref(client->context);
  client->loop = nullptr;
  client->context = nullptr;
}

}  // namespace

bool control_thread_start(ReferenceClient* client) {
  client->context = g_main_context_new();
  client->loop = g_main_loop_new(client->context, FALSE);
  StartReport report;
  client->warm_up = peer_warm_up_start();
  client->control_thread = std::thread(run_control_thread, client, &report);
  {
    std::unique_lock<std::mutex> lock(report.mutex);
    report.changed.wait(lock, [&report] { return report.done; });
  }
  if (!report.listening) {
    client->control_thread.join();
    client->warm_up.join();
    release_context(client);
    CLIENT_LOG("cannot serve on %s port %d: %s", client->network.listen_address.c_str(), client->port,
               report.error.c_str());
    return false;
  }
  return true;
}

void control_thread_stop(ReferenceClient* client) {
  // Never called on the control thread, so this always queues the
  // shutdown there rather than running it in place.
  g_main_context_invoke(client->context, shut_down, client);
  client->control_thread.join();
  client->warm_up.join();
  release_context(client);
}

bool on_control_thread(const ReferenceClient* client) {
  return client->control_thread.get_id() == std::this_thread::get_id();
}
