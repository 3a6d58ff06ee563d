#!/usr/bin/env bash
# Builds and runs the capture benchmark: prints the table, writes the JSON,
# the per-frame samples and the plot. Does its own set-up first.
#   scripts/bench.sh                     full run (results in bench/results/<UTC time>/)
#   scripts/bench.sh --smoke             a few hundred frames per figure
#   scripts/bench.sh --out DIR           write results.json, samples.dat, capture_times.png to DIR
#   scripts/bench.sh --compare OLD.json  then compare with an earlier result
#   scripts/bench.sh --no-reference      skip figure 6 (the reference client and browser)
#   scripts/bench.sh -- ARGS             pass ARGS on to cvchat_bench (see cvchat_bench --help)
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0 out="" compare="" reference=1 extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --out) out=$2; shift ;;
    --compare) compare=$2; shift ;;
    --no-reference) reference=0 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh all

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(cvchat_bench)
args=()
if [[ $reference -eq 1 ]]; then
  # Figure 6 needs the reference client (GStreamer, libsoup, libnice) and,
  # for the stream figures, node and chromium for the browser driver.
  if cmake --build "$build" --target help 2>/dev/null | grep -w corvanewebrtc >/dev/null; then
    targets+=(corvanewebrtc)
    args+=(--reference-client "$PWD/$build")
    if command -v node >/dev/null && command -v chromium >/dev/null; then
      bash tests/browser/install_deps.sh "$build/browser"
      export NODE_PATH="$PWD/$build/browser/node_modules"
      args+=(--browser-driver "$PWD/bench/watch_stream.js")
    else
      echo "bench.sh: node or chromium missing: figure 6 without the browser" >&2
    fi
  else
    echo "bench.sh: the reference client is not configured: no figure 6" >&2
  fi
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

[[ -n $out ]] || out=bench/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
tag=$(git describe --always --dirty 2>/dev/null || echo unknown)
if [[ $smoke -eq 1 ]]; then args+=(--smoke); fi

EGL_PLATFORM=surfaceless "$build/bench/cvchat_bench" "${args[@]}" --tag "$tag" \
  --json "$out/results.json" --samples "$out/samples.dat" "${extra[@]}"

note="($(nproc) cores, $tag)"
if [[ $smoke -eq 1 ]]; then note="($(nproc) cores, $tag, smoke run)"; fi
gnuplot -e "data='$out/samples.dat'; out='$out/capture_times.png'; title_note='$note'" \
  bench/plot_capture_times.gp
echo "bench.sh: wrote $out/results.json, $out/samples.dat, $out/capture_times.png"

# Compared before latest.json moves on, so that --compare with it works.
status=0
if [[ -n $compare ]]; then
  python3 bench/compare_results.py "$compare" "$out/results.json" || status=$?
fi
mkdir -p bench/results
cp "$out/results.json" bench/results/latest.json
exit $status
