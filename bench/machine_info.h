// What the table says about the machine it was measured on.
#pragma once

#include "report.h"

// Cores (as nproc counts them), CPU model and the date, filled into info.
void describe_machine(RunInfo* info);
