#!/usr/bin/env bash
# Builds and runs the benchmark, then prints its table. Does its own set-up first.
#   scripts/bench.sh                     full run without the SFU (results in bench/results/<UTC time>/), 1.5-3 minutes
#   scripts/bench.sh --smoke             short windows (what ctest -L bench runs, without the stream)
#   scripts/bench.sh --out DIR           write results.json and capture_times.svg to DIR
#   scripts/bench.sh --compare OLD.json  then compare with an earlier result
#   scripts/bench.sh --slowdown SPEC     slow the capture down on purpose (wait-15us, second-read)
#   scripts/bench.sh --no-stream         skip the reference client and the browser (and the SFU)
#   scripts/bench.sh --sfu               also the SFU figures (Janus A and B on test hosts; need root; takes longer)
#   scripts/bench.sh --no-sfu            without the SFU figures (the default)
#   scripts/bench.sh --sfu-load          also subscribers per Janus core (flat and grain; need root; about 8 minutes)
#   scripts/bench.sh --cpus LIST         pin the run to these CPUs (taskset -c LIST): load is judged on them alone
#   scripts/bench.sh --netlab            also the netlab figures (viewers on test hosts: LAN, NAT through TURN, delay; need root)
#   scripts/bench.sh --impair            also the impaired-path figures (loss, delay, blackout, removal beside a
#                                        Chromium -> Chromium anchor; a namespace; need root; about 7 minutes)
#   scripts/bench.sh --impair-args 'ARGS' what the impaired run measures (bench/impair_figures.js options)
#   scripts/bench.sh --congestion        also the congestion figures (the grain scene through rate caps beside a
#                                        Chromium -> Chromium anchor, a free viewer beside a capped one, the sender's
#                                        CPU with one layer and two; a namespace; need root; about 8 minutes;
#                                        pinned with --cpus like the rest)
#   scripts/bench.sh --congestion-args 'ARGS' what the congestion run measures (bench/congestion_figures.js options)
#   scripts/bench.sh -- ARGS             pass ARGS on to cvchat_bench (see cvchat_bench --help)
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0 out="" compare="" stream=1 sfu=0 sfu_load=0 netlab=0 impair=0 impair_args="" congestion=0
congestion_args="" cpus="" args=() extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --out) out=$2; shift ;;
    --compare) compare=$2; shift ;;
    --slowdown) args+=(--slowdown "$2"); shift ;;
    --no-stream) stream=0 ;;
    --sfu) sfu=1 ;;
    --no-sfu) sfu=0 ;;
    --sfu-load) sfu_load=1 ;;
    --cpus) cpus=$2; shift ;;
    --netlab) netlab=1 ;;
    --impair) impair=1 ;;
    --impair-args) impair_args=$2; shift ;;
    --congestion) congestion=1 ;;
    --congestion-args) congestion_args=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
step() { echo "bench.sh: $*" >&2; }

step "checking packages (scripts/setup.sh)"
bash scripts/setup.sh all

build=build/bench
step "configuring and building $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(cvchat_bench)
if [[ $stream -eq 1 ]]; then
  # The stream needs the reference client (GStreamer, libsoup, libnice)
  # and node with chromium for the browser that watches it.
  if ! cmake --build "$build" --target help 2>/dev/null | grep -w corvanewebrtc >/dev/null; then
    step "the reference client is not configured: no stream figures"
  elif ! command -v node >/dev/null || ! command -v chromium >/dev/null; then
    step "node or chromium missing: no stream figures"
  else
    # The demo host: the cold joins start it afresh for each first viewer.
    targets+=(corvanewebrtc cvchat-demo)
    # The SFU figures: the demo host publishing through the push log.
    if [[ $sfu -eq 1 && $smoke -eq 0 ]]; then targets+=(cvchat-demo cvchat-scene-layout bench_sfu_push_log); fi
    # Subscribers per Janus core: the demo host publishing.
    if [[ $sfu_load -eq 1 && $smoke -eq 0 ]]; then targets+=(cvchat-demo); fi
    # The netlab figures: the demo host on a test host, through the push log.
    if [[ $netlab -eq 1 && $smoke -eq 0 ]]; then targets+=(cvchat-demo cvchat-scene-layout bench_sfu_push_log); fi
    # The impaired-path figures: the demo host (built above) and a viewer.
    if [[ $smoke -eq 1 ]]; then impair=0 congestion=0; fi
    step "installing the browser driver's packages ($build/browser)"
    bash tools/browser/install_deps.sh "$build/browser"
    export NODE_PATH="$PWD/$build/browser/node_modules"
    args+=(--reference-client "$PWD/$build" --browser-driver "$PWD/tools/browser/watch_stream.js"
      --demo-host "$PWD/$build/cvchat-demo")
  fi
fi
if [[ " ${targets[*]} " != *" cvchat-demo "* ]]; then impair=0 sfu_load=0 congestion=0; fi
if [[ $smoke -eq 1 ]]; then sfu_load=0; fi
cmake --build "$build" -j"${CVCHAT_JOBS:-4}" --target "${targets[@]}" >/dev/null

[[ -n $out ]] || out=bench/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
tag=$(git describe --always --dirty 2>/dev/null || echo unknown)
if [[ $smoke -eq 1 ]]; then args+=(--smoke); fi
pin=()
if [[ -n $cpus ]]; then pin=(taskset -c "$cpus"); fi
step "running cvchat_bench${cpus:+ on CPUs $cpus} (results in $out)"
EGL_PLATFORM=surfaceless "${pin[@]}" "$build/bench/cvchat_bench" "${args[@]}" --tag "$tag" \
  --json "$out/results.json" "${extra[@]}"

# merge_section FILE NAME: FILE's JSON becomes results.json's NAME.
merge_section() {
  python3 - "$out/results.json" "$1" "$2" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    doc = json.load(f)
with open(sys.argv[2]) as f:
    doc[sys.argv[3]] = json.load(f)
with open(sys.argv[1], "w") as f:
    json.dump(doc, f)
PY
}
if [[ $sfu -eq 1 && " ${targets[*]} " == *" bench_sfu_push_log "* ]]; then
  step "SFU figures: Janus A and B on test hosts (bench/run_sfu_figures.sh)"
  bash bench/run_sfu_figures.sh "$PWD/$build" "$out/sfu.json"
  merge_section "$out/sfu.json" sfu
fi
if [[ $sfu_load -eq 1 ]]; then
  step "subscribers per Janus core: Janus A pinned to one core on a test host (bench/run_sfu_load_figures.sh)"
  bash bench/run_sfu_load_figures.sh "$PWD/$build" "$out/sfu_load.json"
  merge_section "$out/sfu_load.json" sfu_load
fi
if [[ $netlab -eq 1 && " ${targets[*]} " == *" bench_sfu_push_log "* ]]; then
  step "netlab figures: viewers on test hosts (bench/run_netlab_figures.sh)"
  bash bench/run_netlab_figures.sh "$PWD/$build" "$out/netlab.json"
  merge_section "$out/netlab.json" netlab
fi
if [[ $impair -eq 1 ]]; then
  step "impaired path: loss, delay, blackouts, removals in a network namespace (bench/run_impair_figures.sh)"
  # shellcheck disable=SC2086  # the options split into words on purpose
  bash bench/run_impair_figures.sh "$PWD/$build" "$out/impair.json" $impair_args
  merge_section "$out/impair.json" impair
fi
if [[ $congestion -eq 1 ]]; then
  step "congestion: rate caps beside the anchor, two viewers, the sender's CPU (bench/run_congestion_figures.sh)"
  # shellcheck disable=SC2086  # the options split into words on purpose
  "${pin[@]}" bash bench/run_congestion_figures.sh "$PWD/$build" "$out/congestion.json" $congestion_args
  merge_section "$out/congestion.json" congestion
fi

echo
status=0
python3 bench/bench_report.py "$out/results.json" --plot "$out/capture_times.svg" || status=$?
step "wrote $out/results.json and $out/capture_times.svg"
# Compared before latest.json moves on, so that --compare with it works.
# With a comparison, its verdict is the exit status (0 or 1).
if [[ -n $compare ]]; then
  echo
  status=0
  python3 bench/bench_report.py --compare "$compare" "$out/results.json" || status=$?
fi
mkdir -p bench/results
cp "$out/results.json" bench/results/latest.json
exit $status
