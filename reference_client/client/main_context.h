// The one way this library puts work on a GLib main context: every timer,
// idle callback and bus watch goes through attach_source, so that each has
// its callback, its data's release and its context set in one place.
#pragma once

#include <glib.h>

#include <functional>

// Sets callback and notify on source, attaches it to context and returns
// it. The caller keeps the reference it had (and unrefs it when it no
// longer needs to destroy the source early); pass take=true to give the
// reference to the context instead, and get a borrowed pointer back.
GSource* attach_source(GMainContext* context, GSource* source, GSourceFunc callback, gpointer data,
                       GDestroyNotify notify, bool take = false);

// Destroys and unrefs a source held by its owner, and clears the pointer.
void clear_source(GSource** source);

// Runs `run` on context's thread, later. Always queued, never run in
// place: the thread that posts may be that thread itself, inside a state
// change or a signal emission. `ref`, a reference the caller took for it,
// is released with `release` once run has run, or with the context when it
// never does.
void post_to_context(GMainContext* context, gpointer ref, GDestroyNotify release, std::function<void()> run);
