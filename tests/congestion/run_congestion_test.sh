#!/usr/bin/env bash
# CTest entry of the congestion tests: installs the browser driver (out
# here: the namespace has no way to the package registry), then runs the
# tests in a network namespace of their own (tools/netimpair/netns_run.sh:
# exit 77 where none can be made), in which nftables caps the stream's
# rate (tools/netimpair/impair.js); the demo host and Chromium run inside.
#   run_congestion_test.sh DEMO_BINARY LIB_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
command -v chromium >/dev/null || { echo "chromium is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
deps="$lib_dir/browser-test"
bash "$root/tools/browser/install_deps.sh" "$deps"
export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir
exec bash "$root/tools/netimpair/netns_run.sh" cvchat-cc-test \
  node --test --test-concurrency=1 --test-reporter=spec "$here/congestion_test.js"
