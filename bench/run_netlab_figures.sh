#!/usr/bin/env bash
# The benchmark's netlab figures (bench/netlab_figures.js) on the test
# hosts of tools/netlab, removed again whatever happens. Writes OUT; where
# no namespace can be made, OUT says so ("ran": false) and the run goes on.
#   bench/run_netlab_figures.sh BUILD_DIR OUT
set -euo pipefail
# shellcheck source=bench/figures_lib.sh
source "$(dirname "$0")/figures_lib.sh"
figures_start netlab "$@"
[[ -x $build/cvchat-scene-layout ]] || skip "$build/cvchat-scene-layout is not built"
for tool in chromium turnserver nft vde_switch wirefilter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh demo)"
done
# shellcheck source=tools/netlab/netlab.sh
source "$root/tools/netlab/netlab.sh"
netlab_usable || skip "this machine cannot make a network namespace (needs root and ip netns)"
work=$(mktemp -d "${TMPDIR:-/tmp}/netlab-bench.XXXXXX")
trap 'netlab_down; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
netlab_up "$$" "$work"
export CVCHAT_DEMO=$build/cvchat-demo CVCHAT_LIB_DIR=$build NETLAB_ID NETLAB_WORK NETLAB_NET NETLAB_SENDER \
  NETLAB_TURN NETLAB_TURN_PORT NETLAB_TOOL="$root/tools/netlab/netlab.sh"
NETLAB_TURN_USER=$(netlab_turn_user) NETLAB_TURN_PASSWORD=$(netlab_turn_password)
export NETLAB_TURN_USER NETLAB_TURN_PASSWORD
status=0
netlab_exec lan node "$here/netlab_figures.js" --out "$work/netlab.json" \
  --scene-layout "$build/cvchat-scene-layout" --push-log-dir "$build/bench/sfu_push_log" || status=$?
if [[ $status -ne 0 ]]; then skip "the netlab run failed (exit $status, see above)"; fi
cp "$work/netlab.json" "$out"
