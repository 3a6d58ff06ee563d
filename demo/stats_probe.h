// Reads the client library's /stats endpoint for the status line.
#pragma once

#include <stdint.h>

// The names are the status line's (and /stats').
struct ClientStats {
  uint64_t read_back;     // frames the plugin read back and handed over (push_frame calls)
  uint64_t frames_taken;  // of which the client took (new pictures, within its frame rate)
  uint64_t encoded;       // frames that left the encoder
  uint64_t sent;          // encoded while a viewer was connected
  int viewers;            // viewer sessions, in any state
  int watching;           // of which connected
  int joining;            // the rest: still negotiating
  char janus[16];         // the publisher's state, "off" when not publishing
};

// One GET of http://127.0.0.1:port/stats, given up after about 300 ms.
// False when nothing answers (the client is not up yet, or gone).
bool read_client_stats(int port, ClientStats* stats);
