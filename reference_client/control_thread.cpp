#include "control_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "client_log.h"
#include "signalling_server.h"
#include "stream_session.h"

namespace {

// How the start went, handed from the new thread to the starter.
struct StartReport {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool listening = false;
  std::string error;
};

void run_control_thread(ReferenceClient* client, StartReport* report) {
  pthread_setname_np(pthread_self(), "cvw-signalling");
  g_main_context_push_thread_default(client->context);
  std::string error;
  const bool listening = signalling_server_open(client, &error);
  {
    std::lock_guard<std::mutex> lock(report->mutex);
    report->done = true;
    report->listening = listening;
    report->error = error;
    report->changed.notify_one();
  }
  // The report lives on the starter's stack: not touched from here on.
  if (listening) g_main_loop_run(client->loop);
  // Whatever was queued last (closing connections, finished events) runs
  // now, so that nothing waits in the context when it is freed.
  while (g_main_context_iteration(client->context, FALSE)) {
  }
  g_main_context_pop_thread_default(client->context);
}

// Long enough for the replies of the last requests to be written out.
constexpr guint kReplyFlushMs = 50;

gboolean close_and_quit(gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  signalling_server_close(client);
  g_main_loop_quit(client->loop);
  return G_SOURCE_REMOVE;
}

gboolean shut_down(gpointer data) {
  ReferenceClient* client = static_cast<ReferenceClient*>(data);
  client->closing = true;
  stream_session_end_current(client, "the stream is shutting down");
  GSource* flush = g_timeout_source_new(kReplyFlushMs);
  g_source_set_callback(flush, close_and_quit, client, nullptr);
  g_source_attach(flush, client->context);
  g_source_unref(flush);
  return G_SOURCE_REMOVE;
}

void release_context(ReferenceClient* client) {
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
  client->control_thread = std::thread(run_control_thread, client, &report);
  {
    std::unique_lock<std::mutex> lock(report.mutex);
    report.changed.wait(lock, [&report] { return report.done; });
  }
  if (!report.listening) {
    client->control_thread.join();
    release_context(client);
    CLIENT_LOG("cannot serve on 127.0.0.1:%d: %s", client->port, report.error.c_str());
    return false;
  }
  return true;
}

void control_thread_stop(ReferenceClient* client) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, shut_down, client, nullptr);
  g_source_attach(source, client->context);
  g_source_unref(source);
  client->control_thread.join();
  release_context(client);
}

bool on_control_thread(const ReferenceClient* client) {
  return client->control_thread.get_id() == std::this_thread::get_id();
}
