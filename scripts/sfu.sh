#!/usr/bin/env bash
# Past one process: the demo host publishes its stream into Janus A, which
# relays it to Janus B; each fans it out to its subscribers. Everything
# runs on test hosts that this script makes and removes (tools/netlab):
# Janus A and B on hosts of their own, the demo host and the subscriber
# pages on lan, so that the relay and the media cross a bridge as they
# would cross machines. Needs root (for the namespaces).
#   scripts/sfu.sh [--instances 1|2] [--seconds N] [DEMO OPTIONS]
#       run until Ctrl-C (or N seconds); prints a subscriber URL per Janus.
#       The URLs live on the lan host: open them there, e.g.
#       ip netns exec NAME chromium --user-data-dir=$(mktemp -d) URL
#       (--open does that for you when a display is there).
#   scripts/sfu.sh --headless [--seconds N]
#       headless chromium subscribes on each Janus for N s (default 5)
#       and prints the frame rate it decoded.
# DEMO OPTIONS: --fps N (1 to 240), --cadence never|per-frame (cvchat-demo --help)
set -euo pipefail
cd "$(dirname "$0")/.."

instances=2
seconds=""
headless=0
open_browser=0
source scripts/lib.sh
parse_options sfu.sh '2,16p' "--instances:instances --seconds:seconds" "--headless:headless --open:open_browser" \
  -- "$@"
# Every option, and what the run needs of the machine, is checked before
# anything is installed or built.
[[ $instances == 1 || $instances == 2 ]] || { echo "sfu.sh: --instances takes 1 or 2, not '$instances'" >&2; exit 2; }
[[ -z $seconds ]] || check_number sfu.sh --seconds "$seconds" 1 86400
check_demo_args sfu.sh
if [[ $open_browser -eq 1 && -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "sfu.sh: --open needs a display (DISPLAY is not set); --headless watches without one" >&2
  exit 2
fi
# shellcheck source=tools/netlab/netlab.sh
source tools/netlab/netlab.sh
if [[ $(id -u) -ne 0 ]]; then
  echo "sfu.sh: needs root, to make its network namespaces (run it with sudo)" >&2
  exit 1
fi
if ! netlab_usable; then
  echo "sfu.sh: cannot make a network namespace here ('ip netns add' fails, or ip is missing)" >&2
  exit 1
fi
build=build/demo
build_demo "$build" sfu.sh
bash tools/browser/install_deps.sh "$build/browser"
export NODE_PATH="$PWD/$build/browser/node_modules"

work=$(mktemp -d "${TMPDIR:-/tmp}/cvchat-sfu.XXXXXX")
browser_pids=()
# shellcheck disable=SC2317  # run by the EXIT trap, which shellcheck does not follow
cleanup() {
  trap - EXIT INT TERM
  for pid in "${browser_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n ${run_pid:-} ]]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  netlab_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
netlab_up "$$" "$work/lab"
netlab_sfu_hosts
ns=$(netlab_ns lan)
echo "sfu.sh: test hosts up; the demo host and the pages on $ns" >&2

args=(--demo "$PWD/$build/cvchat-demo" --lib "$PWD/$build" --work "$work" --instances "$instances")
[[ -n $seconds ]] && args+=(--seconds "$seconds")
[[ $headless -eq 1 ]] && args+=(--headless)
# The runner stops its children itself on SIGINT/SIGTERM; it gets its own
# process group so that Ctrl-C reaches it through the trap, once.
setsid ip netns exec "$ns" node janus/run.js "${args[@]}" -- "${demo_args[@]}" > "$work/run.log" 2>&1 &
run_pid=$!
tail -n +1 -f --pid="$run_pid" "$work/run.log" &
browser_pids+=($!)
if [[ $open_browser -eq 1 ]]; then
  for _ in $(seq 300); do
    grep -q "subscriber URL" "$work/run.log" 2>/dev/null && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.2
  done
  # Chromium refuses to run as root inside its sandbox; this one runs as
  # root (in the namespace), on a fresh profile, its errors on the terminal.
  while read -r url; do
    profile=$(mktemp -d "$work/profile.XXXXXX")
    ip netns exec "$ns" chromium --no-sandbox --user-data-dir="$profile" --no-first-run \
      --disable-background-networking --disable-component-update --disable-sync --disable-quic "$url" \
      2> >(sed 's/^/sfu.sh: chromium: /' >&2) >/dev/null &
    browser_pids+=($!)
  done < <(sed -n 's/^cvchat-sfu: subscriber URL ([^)]*): //p' "$work/run.log")
fi
status=0
wait "$run_pid" || status=$?
run_pid=""
exit $status
