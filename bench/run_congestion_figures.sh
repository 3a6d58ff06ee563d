#!/usr/bin/env bash
# The benchmark's congestion figures (bench/congestion_figures.js) in a
# network namespace of their own, removed again whatever happens: once with
# congestion control and once with CORVANE_CONGESTION=off, printed side by
# side. Needs root, chromium and nft.
#   bench/run_congestion_figures.sh BUILD_DIR [SECONDS_PER_CAP]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?build directory}
seconds=${2:-20}
# shellcheck source=tests/congestion/capped_netns.sh
source "$root/tests/congestion/capped_netns.sh"
if ! capped_netns_usable; then
  echo "run_congestion_figures: needs root, ip netns and nft" >&2
  exit 1
fi
bash "$root/tools/browser/install_deps.sh" "$build/browser-test"
export NODE_PATH="$build/browser-test/node_modules"
capped_netns_up cvchat-cc-bench
for mode in on off; do
  printf '%s: ' "$mode"
  ip netns exec "$ns" node "$here/congestion_figures.js" --demo "$build/cvchat-demo" --client-dir "$build" \
    --seconds "$seconds" --env "CORVANE_CONGESTION=$mode"
done
