// What the browser driver saw (its --out file), matched against the
// pushes: glass-to-glass latency, rates, frames it could not read.
#pragma once

#include <string>

#include "reference_figures.h"
#include "timed_pushes.h"

void read_stream_report(const std::string& path, const TimedPushes& pushes, ReferenceFigures* f);
