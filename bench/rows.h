// Turns measured figures into table rows: value, spread, reference,
// ratio and target of each.
#pragma once

#include <vector>

#include "capture_figures.h"
#include "report.h"

void add_throughput_rows(const ThroughputFigures& f, std::vector<Row>* rows);
void add_stop_rows(const StopFigures& f, std::vector<Row>* rows);
void add_host_call_rows(const HostCallFigures& f, const StopFigures& stops, std::vector<Row>* rows);
void add_idle_rows(const IdleFigures& f, std::vector<Row>* rows);

// A row from samples: value is their median, spread their min/median/max.
Row sample_row(const char* id, const char* figure, const char* unit, const std::vector<double>& samples,
               Better better);
