#!/usr/bin/env bash
# Soak run (not part of CI): the demo host captures its texture and streams
# it to a headless chromium viewer for a while, and the process is sampled
# once a second: resident memory, open descriptors, threads and the live
# EGL/GL objects (counted by tools/soak/gl_census.c, preloaded into the
# demo). Writes samples.csv, soak.png and summary.txt (drift per hour of
# each figure after the warm-up) and fails when a figure drifts or the
# stream stalls.
#   scripts/soak.sh [--minutes N | --seconds N] [--warmup S] [--out DIR]
#                   [--reconnect S] [DEMO OPTIONS]
#   scripts/soak.sh --viewer-cycles N [--out DIR] [DEMO OPTIONS]
#   --minutes N    length of the run (default 10)
#   --warmup S     seconds left out of the drift figures (default 60)
#   --out DIR      results folder (default build/soak/results/<UTC time>)
#   --reconnect S  the viewer leaves and comes back every S seconds
#                  (default 0: one viewer for the whole run)
#   --viewer-cycles N  instead: a viewer connects and leaves N times; the
#                  demo's RSS after each cycle goes to viewer-cycles.csv, and
#                  the run fails when it grew by more than 50 MB
# DEMO OPTIONS: --fps N, --cadence never|per-frame (cvchat-demo --help)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
warmup=60
reconnect=0
viewer_cycles=0
out=""
minutes=""
source scripts/lib.sh
parse_options soak.sh '2,21p' \
  "--minutes:minutes --seconds:seconds --warmup:warmup --out:out --reconnect:reconnect --viewer-cycles:viewer_cycles" \
  "" -- "$@"
if [[ -n $minutes ]]; then seconds=$((minutes * 60)); fi
# Room for every cycle (a few seconds each) before the demo's own end.
if [[ $viewer_cycles -gt 0 ]]; then seconds=$((viewer_cycles * 10)); fi
[[ -n $out ]] || out=build/soak/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"

build=build/soak
build_demo "$build" soak.sh
for tool in gnuplot python3 node; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done
cc -std=c11 -Wall -Wextra -Werror -O2 -shared -fPIC -o "$build/libgl_census.so" tools/soak/gl_census.c -ldl
bash tools/browser/install_deps.sh "$build/browser"
export NODE_PATH="$PWD/$build/browser/node_modules"
export LD_LIBRARY_PATH="$PWD/$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

census="$out/gl_census.bin"
demo_pid=""
viewer_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap, which shellcheck does not follow
cleanup() {
  if [[ -n $viewer_pid ]]; then kill "$viewer_pid" 2>/dev/null || true; fi
  if [[ -n $demo_pid ]]; then
    kill -INT "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
# env execs the demo host: its pid is the demo's.
start_demo_on_free_port soak.sh "$out/demo.log" env CVCHAT_GL_CENSUS="$census" LD_PRELOAD="$PWD/$build/libgl_census.so" \
  "$build/cvchat-demo" --seconds $((seconds + 300)) "${demo_args[@]}"

if [[ $viewer_cycles -gt 0 ]]; then
  echo "soak.sh: demo pid $demo_pid on port $port, $viewer_cycles viewer cycles into $out" >&2
  status=0
  node tools/soak/viewer_cycles.js --url "http://127.0.0.1:$port/" --pid "$demo_pid" --cycles "$viewer_cycles" \
    --csv "$out/viewer-cycles.csv" | tee "$out/summary.txt" || status=$?
  kill -INT "$demo_pid" 2>/dev/null || true
  wait "$demo_pid" || status=1
  trap - EXIT
  exit "$status"
fi

# The viewer leaves by itself at the end: Playwright turns a signal into an
# abrupt browser exit, which would lose the viewer's own figures.
node tools/soak/soak_viewer.js --url "http://127.0.0.1:$port/" --seconds "$seconds" \
  --reconnect "$reconnect" --out "$out/last-frame.png" >"$out/viewer.log" 2>&1 &
viewer_pid=$!

echo "soak.sh: demo pid $demo_pid on port $port, sampling for $seconds s into $out" >&2
status=0
python3 tools/soak/soak_sampler.py --pid "$demo_pid" --census "$census" --port "$port" \
  --seconds "$seconds" --warmup "$warmup" --csv "$out/samples.csv" --summary "$out/summary.txt" || status=$?

for _ in $(seq 120); do kill -0 "$viewer_pid" 2>/dev/null || break; sleep 0.5; done
kill "$viewer_pid" 2>/dev/null || true
viewer_status=0
wait "$viewer_pid" || viewer_status=$?
viewer_pid=""
if [[ $viewer_status -ne 0 ]]; then
  echo "soak.sh: the viewer failed (status $viewer_status)" >&2
  status=1
fi
kill -INT "$demo_pid" 2>/dev/null || true
demo_status=0
wait "$demo_pid" || demo_status=$?
trap - EXIT
if [[ $demo_status -ne 0 ]]; then
  echo "soak.sh: the demo host exited with status $demo_status (see $out/demo.log)" >&2
  status=1
fi
gnuplot -e "csv='$out/samples.csv'; out='$out/soak.png'; warmup=$warmup" tools/soak/soak_plot.gp
cat "$out/viewer.log" >&2
echo "soak.sh: $out/samples.csv, $out/soak.png, $out/summary.txt" >&2
exit "$status"
