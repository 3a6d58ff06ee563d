// The viewer page, served at "/" so that its requests stay same-origin.
#pragma once

#include <stddef.h>

extern const char kViewerPage[];
extern const size_t kViewerPageLength;
