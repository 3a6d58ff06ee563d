#!/usr/bin/env bash
# The benchmark's SFU figures (bench/sfu_figures.js) on test hosts of
# their own (tools/netlab: Janus A and B on hosts of their own, the demo
# host and the subscribers on lan), removed again whatever happens. Writes
# OUT; where no namespace can be made, OUT says so ("ran": false) and the
# run goes on.
#   bench/run_sfu_figures.sh BUILD_DIR OUT
set -euo pipefail
# shellcheck source=bench/figures_lib.sh
source "$(dirname "$0")/figures_lib.sh"
figures_start sfu "$@"
command -v chromium >/dev/null || skip "chromium is not installed"
sfu_lab_up
status=0
netlab_exec lan node "$here/sfu_figures.js" --demo "$build/cvchat-demo" \
  --scene-layout "$build/cvchat-scene-layout" --client-dir "$build" \
  --push-log-dir "$build/bench/sfu_push_log" --work "$work" --out "$work/sfu.json" || status=$?
if [[ $status -ne 0 ]]; then skip "the SFU run failed (exit $status, see above)"; fi
cp "$work/sfu.json" "$out"
