#!/usr/bin/env bash
# CTest entry of the browser test: installs the driver into the build tree,
# then runs the end-to-end test against the demo host.
#   run_stream_test.sh DEMO_BINARY LIB_DIR SIZE_CHANGE_HOST SCENE_LAYOUT [TEST.js...]
#   (the test files, in this folder; by default the stream's own)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
size_host=${3:?size change host}
scene_layout=${4:?cvchat-scene-layout}
shift 4
tests=("$@")
[[ ${#tests[@]} -gt 0 ]] || tests=(stream_test.js size_change_test.js multi_viewer_test.js viewer_interop_test.js)
command -v chromium >/dev/null || { echo "chromium is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
deps="$lib_dir/browser-test"
bash "$here/../../tools/browser/install_deps.sh" "$deps"
export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir \
  CVCHAT_SIZE_HOST=$size_host CVCHAT_SCENE_LAYOUT=$scene_layout
# One file at a time: each runs a browser and an encoder.
exec node --test --test-concurrency=1 --test-reporter=spec "${tests[@]/#/$here/}"
