#include "http/request_limits.h"

#include "client/main_context.h"

namespace {

struct Watch {
  GMainContext* context;
  guint seconds;
  goffset max_body;
};

// One request's deadline. Owned by its timer source: freed when the timer
// is destroyed, whichever way that happens.
struct Deadline {
  SoupServerMessage* msg;  // null once the message is gone
  GSource* timer;
  gulong body_handler;
  gulong finished_handler;
  gulong chunk_handler;
  goffset max_body;
};

// A shutdown, not a close: libsoup sees the end of the stream and closes
// the connection itself.
void drop_connection(SoupServerMessage* msg) {
  GSocket* socket = msg != nullptr ? soup_server_message_get_socket(msg) : nullptr;
  if (socket != nullptr) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

void on_message_gone(gpointer data, GObject* /*msg*/) {
  Deadline* deadline = static_cast<Deadline*>(data);
  deadline->msg = nullptr;
  g_source_destroy(deadline->timer);
}

void free_deadline(gpointer data) {
  Deadline* deadline = static_cast<Deadline*>(data);
  if (deadline->msg != nullptr) {
    g_signal_handler_disconnect(deadline->msg, deadline->body_handler);
    g_signal_handler_disconnect(deadline->msg, deadline->finished_handler);
    g_signal_handler_disconnect(deadline->msg, deadline->chunk_handler);
    g_object_weak_unref(G_OBJECT(deadline->msg), on_message_gone, deadline);
  }
  delete deadline;
}

// The request is in (or over): the deadline is met.
void on_request_read(SoupServerMessage* /*msg*/, gpointer data) {
  g_source_destroy(static_cast<Deadline*>(data)->timer);
}

gboolean on_deadline(gpointer data) {
  drop_connection(static_cast<Deadline*>(data)->msg);
  return G_SOURCE_REMOVE;
}

// A body without a declared length (chunked) is only known too large as it
// arrives; a declared one is refused before it is read (signalling_server).
// A refused request (its status already set) is read to its end without
// being kept, and then answered: that one is left alone.
void on_body_chunk(SoupServerMessage* msg, GBytes* /*chunk*/, gpointer data) {
  const Deadline* deadline = static_cast<const Deadline*>(data);
  if (soup_server_message_get_status(msg) == 0 &&
      soup_server_message_get_request_body(msg)->length > deadline->max_body) {
    drop_connection(msg);
  }
}

void on_request_started(SoupServer* /*server*/, SoupServerMessage* msg, gpointer data) {
  const Watch* watch = static_cast<const Watch*>(data);
  Deadline* deadline =
      new Deadline{msg, g_timeout_source_new_seconds(watch->seconds), 0, 0, 0, watch->max_body};
  deadline->body_handler = g_signal_connect(msg, "got-body", G_CALLBACK(on_request_read), deadline);
  deadline->finished_handler = g_signal_connect(msg, "finished", G_CALLBACK(on_request_read), deadline);
  deadline->chunk_handler = g_signal_connect(msg, "got-chunk", G_CALLBACK(on_body_chunk), deadline);
  g_object_weak_ref(G_OBJECT(msg), on_message_gone, deadline);
  // The context owns the timer; the deadline keeps a borrowed pointer,
  // valid until free_deadline.
  attach_source(watch->context, deadline->timer, on_deadline, deadline, free_deadline, true);
}

void free_watch(gpointer data, GClosure* /*closure*/) { delete static_cast<Watch*>(data); }

}  // namespace

void watch_request_limits(SoupServer* server, GMainContext* context, guint seconds, goffset max_body) {
  g_signal_connect_data(server, "request-started", G_CALLBACK(on_request_started),
                        new Watch{context, seconds, max_body}, free_watch, static_cast<GConnectFlags>(0));
}
