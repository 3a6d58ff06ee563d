// Passes the process's stderr through a pipe, remembering the last line
// that starts with a given prefix, so that the demo host can end with the
// client library's own reason when the client cannot be created (the
// library writes its reasons straight to stderr).
#pragma once

#include <string>

// Starts the tap; false (and stderr left as it is) when it cannot.
bool stderr_tap_start(const char* prefix);

// Puts stderr back and waits until everything written so far is through.
// Required before the process exits once the tap started.
void stderr_tap_stop();

// The last line seen that started with the prefix (without it), or empty.
std::string stderr_tap_last_line();
