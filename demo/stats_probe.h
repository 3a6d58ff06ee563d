// Reads the client library's /stats endpoint for the status line.
#pragma once

#include <stdint.h>

struct ClientStats {
  uint64_t frames_received;  // frames the plugin handed over (captured)
  uint64_t frames_sent;      // frames encoded while a viewer was connected
  int viewers;
};

// One GET of http://127.0.0.1:port/stats, given up after about 300 ms.
// False when nothing answers (the client is not up yet, or gone).
bool read_client_stats(int port, ClientStats* stats);
