#!/usr/bin/env bash
# The benchmark's congestion figures (bench/congestion_figures.js) in a
# network namespace of their own (tools/netimpair/netns_run.sh), removed
# again whatever happens: once with congestion control and once with
# CORVANE_CONGESTION=off, printed side by side. Needs root, chromium and
# nft.
#   bench/run_congestion_figures.sh BUILD_DIR [SECONDS_PER_CAP]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?build directory}
seconds=${2:-20}
bash "$root/tools/browser/install_deps.sh" "$build/browser-test"
export NODE_PATH="$build/browser-test/node_modules"
# shellcheck disable=SC2016  # expanded inside the namespace's shell
bash "$root/tools/netimpair/netns_run.sh" cvchat-cc-bench bash -c '
  set -euo pipefail
  for mode in on off; do
    printf "%s: " "$mode"
    node "$0/congestion_figures.js" --demo "$1/cvchat-demo" --client-dir "$1" --seconds "$2" \
      --env "CORVANE_CONGESTION=$mode"
  done' "$here" "$build" "$seconds" || {
  status=$?
  [[ $status -eq 77 ]] && echo "run_congestion_figures: needs root, ip netns and nft" >&2
  exit $status
}
