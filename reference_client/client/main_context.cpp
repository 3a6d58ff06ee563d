#include "client/main_context.h"

#include <utility>

GSource* attach_source(GMainContext* context, GSource* source, GSourceFunc callback, gpointer data,
                       GDestroyNotify notify, bool take) {
  g_source_set_callback(source, callback, data, notify);
  g_source_attach(source, context);
  if (take) g_source_unref(source);
  return source;
}

void clear_source(GSource** source) {
  if (*source == nullptr) return;
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = nullptr;
}

namespace {

struct Posted {
  gpointer ref;
  GDestroyNotify release;
  std::function<void()> run;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->run();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  Posted* posted = static_cast<Posted*>(data);
  posted->release(posted->ref);
  delete posted;
}

}  // namespace

void post_to_context(GMainContext* context, gpointer ref, GDestroyNotify release, std::function<void()> run) {
  Posted* posted = new Posted{ref, release, std::move(run)};
  attach_source(context, g_idle_source_new(), run_posted, posted, free_posted, true);
}
