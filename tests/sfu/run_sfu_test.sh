#!/usr/bin/env bash
# CTest entry of the SFU tests: makes a network namespace of the test's
# own (skipped, exit 77, where the machine cannot), runs the tests inside
# it and removes it again, whatever happens.
#   run_sfu_test.sh DEMO_BINARY LIB_DIR TEST_FILE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=${1:?demo binary}
lib_dir=${2:?library directory}
shift 2
command -v chromium >/dev/null || { echo "chromium is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
command -v janus >/dev/null || { echo "janus is not on PATH (scripts/setup.sh demo)" >&2; exit 1; }
source "$root/sfu/netns.sh"
if [[ $(id -u) -ne 0 ]] || ! sfu_netns_usable; then
  echo "SKIP: this machine cannot make a network namespace (needs root and 'ip netns');" \
       "the SFU tests run Janus, the demo host and Chromium inside one" >&2
  exit 77
fi
deps="$lib_dir/browser-test"
bash "$root/tools/browser/install_deps.sh" "$deps"
sfu_netns_run_folder cvchat-sfu-test
export NODE_PATH="$deps/node_modules" CVCHAT_DEMO=$demo CVCHAT_LIB_DIR=$lib_dir CVCHAT_SFU_WORK=$work
status=0
ip netns exec "$ns" node --test --test-concurrency=1 --test-reporter=spec "$@" || status=$?
exit $status
