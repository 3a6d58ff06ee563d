#!/usr/bin/env bash
# CTest entry of the congestion tests: a network namespace of the test's
# own (skipped, exit 77, where the machine cannot make one), in which
# nftables caps the stream's rate; the demo host and Chromium run inside.
#   run_congestion_test.sh DEMO_BINARY LIB_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
command -v chromium >/dev/null || { echo "chromium is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
# shellcheck source=tests/congestion/capped_netns.sh
source "$here/capped_netns.sh"
if ! capped_netns_usable; then
  echo "SKIP: this machine cannot make a network namespace with nftables (needs root, 'ip netns', nft)" >&2
  exit 77
fi
deps="$lib_dir/browser-test"
bash "$root/tools/browser/install_deps.sh" "$deps"
capped_netns_up cvchat-cc-test
export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir
ip netns exec "$ns" node --test --test-concurrency=1 --test-reporter=spec "$here/congestion_test.js"
