// The node script that watches the stream in headless chromium
// (watch_stream.js), run as a child process, and the loopback port the
// client library serves its viewer on.
#pragma once

#include <functional>
#include <string>

// A port on 127.0.0.1 that nothing listened on a moment ago; 0 if none.
int free_loopback_port();
bool port_listens(int port);

// Runs `node driver --url http://127.0.0.1:port/ --seconds window_s --out
// out_path`, calling the two callbacks when the driver says that its
// measured window opens and closes. False (with why) when the driver
// failed, timed out or never closed its window.
bool run_browser_driver(const std::string& driver, int port, double window_s, const std::string& out_path,
                        const std::function<void()>& on_window_start,
                        const std::function<void()>& on_window_end, std::string* why);
