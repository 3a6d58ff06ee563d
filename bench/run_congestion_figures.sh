#!/usr/bin/env bash
# The benchmark's congestion figures (bench/congestion_figures.js) in a
# network namespace of their own (tools/netimpair/netns_run.sh), removed
# again whatever happens. Writes OUT; where no namespace can be made, OUT
# says so ("ran": false) and the run goes on. ARGS go to
# congestion_figures.js (e.g. --seconds 30 --parts single,anchor). The demo
# host inherits the environment: CORVANE_* settings apply
# (CORVANE_CONGESTION=off gives the constant rate's figures). Run it under
# taskset to pin all of it (demo host, Chromium, node) to some CPUs.
#   bench/run_congestion_figures.sh BUILD_DIR OUT [ARGS...]
set -euo pipefail
# shellcheck source=bench/figures_lib.sh
source "$(dirname "$0")/figures_lib.sh"
figures_start congestion "$@"
shift 2
netns_figures cvchat-cc-bench congestion_figures.js "$@"
