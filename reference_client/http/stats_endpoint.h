// GET /stats: the client's figures as one JSON object. Control thread.
#pragma once

#include <libsoup/soup.h>

void serve_stats(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                 gpointer data);
