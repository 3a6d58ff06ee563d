// Where the plugin's code is mapped, so that the allocation counters can
// tell the plugin's own allocations from those of the libraries it calls.
#pragma once

// Finds libcvchat-lib.so among the loaded objects and hands its executable
// segment to the counters. False when it is not loaded.
bool locate_plugin_code();
