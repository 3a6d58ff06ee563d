/*
 * Runs one HTTP request asynchronously, reports its outcome once and then frees everything held
 * for it. Each request that can be built gets an Exchange, shared by the deadline timer, the
 * caller's cancellable and libsoup's completion. Timer and caller never end the exchange
 * themselves: both cancel its private cancellable, which makes libsoup complete, and that
 * completion calls done and deletes the Exchange. A URL that cannot be parsed skips all this: done
 * then runs before janus_http_send returns.
 */
#include "janus_publish/janus_http.h"

#include <string.h>

namespace {

struct Exchange {
  SoupSession* session;
  SoupMessage* message;
  GCancellable* own;     // cancelled by the deadline or by the caller's
  GCancellable* caller;  // may be null
  // Stays 0 without a caller, or when the caller was already cancelled on connecting;
  // disconnecting 0 does nothing.
  gulong caller_handler = 0;
  GSource* deadline = nullptr;
  bool timed_out = false;
  bool caller_cancelled = false;
  guint deadline_ms;
  JanusHttpDone done;
  gpointer data;
  GDestroyNotify data_unref;
};

gboolean on_deadline(gpointer data) {
  Exchange* exchange = static_cast<Exchange*>(data);
  exchange->timed_out = true;
  // Nothing is freed here: libsoup still has to complete and hand the exchange to on_sent.
  g_cancellable_cancel(exchange->own);
  return G_SOURCE_REMOVE;
}

// Runs on whatever thread cancels the caller's cancellable: only forwards.
void on_caller_cancelled(GCancellable* /*cancellable*/, gpointer data) {
  Exchange* exchange = static_cast<Exchange*>(data);
  g_cancellable_cancel(exchange->own);
}

void finish(Exchange* exchange, GBytes* body, GError* error) {
  // The timer holds a bare pointer to the exchange, so it must be gone before the delete.
  // Destroying one that has already fired is harmless, as the reference is still held.
  if (exchange->deadline != nullptr) {
    g_source_destroy(exchange->deadline);
    g_source_unref(exchange->deadline);
  }
  if (exchange->caller != nullptr) {
    exchange->caller_cancelled = g_cancellable_is_cancelled(exchange->caller);
    // Waits for a handler still running on another thread, which would otherwise use the exchange
    // after its deletion.
    g_cancellable_disconnect(exchange->caller, exchange->caller_handler);
    g_object_unref(exchange->caller);
  }
  JanusHttpResult result;
  // The deadline and the caller's cancel reach libsoup through the same cancellable, so the flags
  // tell them apart. The deadline wins when both happened.
  if (exchange->caller_cancelled && !exchange->timed_out) {
    result.cancelled = true;
  } else if (exchange->timed_out) {
    result.error = "no reply within " + std::to_string(exchange->deadline_ms) + " ms";
  } else if (error != nullptr) {
    result.error = error->message;
  } else {
    result.status = soup_message_get_status(exchange->message);
    result.body = body;
    // The result holds the reference now; a body not handed over is released below.
    body = nullptr;
  }
  // done only borrows the result's body and must take its own reference to keep it.
  exchange->done(result, exchange->data);
  if (result.body != nullptr) g_bytes_unref(result.body);
  if (body != nullptr) g_bytes_unref(body);
  if (exchange->data_unref != nullptr) exchange->data_unref(exchange->data);
  g_object_unref(exchange->message);
  g_object_unref(exchange->own);
  g_object_unref(exchange->session);
  delete exchange;
}

void on_sent(GObject* source, GAsyncResult* res, gpointer data) {
  Exchange* exchange = static_cast<Exchange*>(data);
  g_autoptr(GError) error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &error);
  finish(exchange, body, error);
}

}  // namespace

SoupSession* janus_http_session_new() {
  // No socket timeout, as a long poll is silent while it waits; each exchange's deadline bounds it
  // instead.
  SoupSession* session =
      soup_session_new_with_options("max-conns-per-host", 4, "timeout", 0, "idle-timeout", 30, "user-agent",
                                    "corvanewebrtc", "proxy-resolver", nullptr, nullptr);
  return session;
}

void janus_http_send(SoupSession* session, const char* method, const char* url, const char* body,
                     guint deadline_ms, GCancellable* cancellable, JanusHttpDone done, gpointer data,
                     GDestroyNotify data_unref) {
  SoupMessage* message = soup_message_new(method, url);
  if (message == nullptr) {
    JanusHttpResult result;
    result.error = std::string("not a usable URL: ") + url;
    done(result, data);
    if (data_unref != nullptr) data_unref(data);
    return;
  }
  if (body != nullptr) {
    GBytes* bytes = g_bytes_new(body, strlen(body));
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  Exchange* exchange = new Exchange{};
  exchange->session = SOUP_SESSION(g_object_ref(session));
  exchange->message = message;
  // Must exist before the caller is connected, because the handler may run inside that call and
  // uses it.
  exchange->own = g_cancellable_new();
  exchange->deadline_ms = deadline_ms;
  exchange->done = done;
  exchange->data = data;
  exchange->data_unref = data_unref;
  if (cancellable != nullptr) {
    exchange->caller = G_CANCELLABLE(g_object_ref(cancellable));
    // Connecting to an already cancelled one calls back at once.
    exchange->caller_handler =
        g_cancellable_connect(cancellable, G_CALLBACK(on_caller_cancelled), exchange, nullptr);
  }
  exchange->deadline = g_timeout_source_new(deadline_ms);
  g_source_set_callback(exchange->deadline, on_deadline, exchange, nullptr);
  g_source_attach(exchange->deadline, g_main_context_get_thread_default());
  soup_session_send_and_read_async(session, message, G_PRIORITY_DEFAULT, exchange->own, on_sent, exchange);
}
