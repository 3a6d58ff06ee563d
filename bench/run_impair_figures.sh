#!/usr/bin/env bash
# The benchmark's figures on an impaired path (bench/impair_figures.js) in a
# network namespace of their own (tools/netimpair/netns_run.sh), removed
# again whatever happens. Writes OUT; where no namespace can be made, OUT
# says so ("ran": false) and the run goes on. ARGS go to impair_figures.js
# (e.g. --conditions delay --seconds 60). The demo host inherits the
# environment: CORVANE_* settings apply.
#   bench/run_impair_figures.sh BUILD_DIR OUT [ARGS...]
set -euo pipefail
# shellcheck source=bench/figures_lib.sh
source "$(dirname "$0")/figures_lib.sh"
figures_start impair "$@"
shift 2
netns_figures cvchat-impair-bench impair_figures.js "$@"
