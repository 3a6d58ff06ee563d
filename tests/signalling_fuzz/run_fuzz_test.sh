#!/usr/bin/env bash
# CTest entry of the signalling fuzz test: the browser driver from its
# lock file (tools/browser), then the test against the demo host.
#   run_fuzz_test.sh DEMO_BINARY LIB_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
command -v chromium >/dev/null || { echo "chromium is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
deps="$lib_dir/browser-test"
bash "$here/../../tools/browser/install_deps.sh" "$deps"
export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir
exec node --test --test-reporter=spec "$here/signalling_fuzz_test.js"
