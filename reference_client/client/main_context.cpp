#include "client/main_context.h"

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
