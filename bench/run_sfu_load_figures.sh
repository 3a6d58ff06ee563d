#!/usr/bin/env bash
# The benchmark's subscribers-per-Janus-core figures
# (bench/sfu_load_figures.js) on test hosts of their own (tools/netlab:
# Janus A on a host of its own, pinned to one CPU; the demo host and the
# load generators on lan, on the other CPUs),
# removed again whatever happens. Writes OUT; where no namespace can be
# made, OUT says so ("ran": false) and the run goes on.
#   bench/run_sfu_load_figures.sh BUILD_DIR OUT [ARGS for sfu_load_figures.js]
set -euo pipefail
# shellcheck source=bench/figures_lib.sh
source "$(dirname "$0")/figures_lib.sh"
figures_start sfu_load "$@"
shift 2
sfu_lab_up
status=0
netlab_exec lan node "$here/sfu_load_figures.js" --demo "$build/cvchat-demo" \
  --client-dir "$build" --work "$work" --out "$work/sfu_load.json" "$@" || status=$?
if [[ $status -ne 0 ]]; then skip "the SFU load run failed (exit $status, see above)"; fi
cp "$work/sfu_load.json" "$out"
