// Many viewers on one client, side by side in the stream's run: the
// process's CPU at 0, 1, 2, 4 and 8 viewers (and each viewer's decoded
// rate), POST /whep to the first presented frame over repeated joins, and
// how long a viewer whose page crashed (no DELETE) stays listed.
#pragma once

#include "browser_driver.h"
#include "json_out.h"

struct ViewerLength {
  double level_seconds = 1.5;  // CPU window at each viewer count
  int joins = 20;
  double crash_measure_seconds = 5;  // the left viewer's rate after a page crashed
};

// Writes "viewers". The driver has shown the stream in its first page and
// takes commands; the client serves on port. Leaves one viewer watching.
void run_viewer_figures(BrowserDriver* driver, int port, const ViewerLength& len, JsonOut* out);
