// One HTTP exchange with Janus through libsoup 3, bounded in time: the
// reply (or why there is none) comes back on the thread-default main
// context of the caller, which must be the one the session was made on.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <string>

struct JanusHttpResult {
  guint status = 0;        // HTTP status; 0 when no reply came
  GBytes* body = nullptr;  // owned by the result, may be null
  std::string error;       // why no reply came (transport error, deadline)
  bool cancelled = false;  // the caller cancelled: nothing else is set
};

using JanusHttpDone = void (*)(const JanusHttpResult& result, gpointer data);

// A session for talking to Janus: no proxy (Janus is reached directly),
// no cookies, several connections (the long poll holds one).
SoupSession* janus_http_session_new();

// Sends method to url with body (JSON text, or null for none). done runs
// exactly once: with the reply, with an error, or with cancelled set when
// cancellable fires. After deadline_ms without a reply the exchange is
// abandoned with an error. data_unref (may be null) releases data after done.
void janus_http_send(SoupSession* session, const char* method, const char* url, const char* body,
                     guint deadline_ms, GCancellable* cancellable, JanusHttpDone done, gpointer data,
                     GDestroyNotify data_unref);
