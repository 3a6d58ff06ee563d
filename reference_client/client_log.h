// The library's own diagnostics: one prefixed line on stderr each, so that
// a host's terminal (or logcat's stderr capture) shows them unmixed.
#pragma once

#include <stdio.h>

#define CLIENT_LOG(fmt, ...) fprintf(stderr, "corvanewebrtc: " fmt "\n", ##__VA_ARGS__)
