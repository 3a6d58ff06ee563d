#!/usr/bin/env bash
# The README's pictures of the viewer page (live, full, ended), taken by
# headless chromium from a real run of the demo host.
#   scripts/screenshots.sh [--out DIR]     (default docs/images)
set -euo pipefail
cd "$(dirname "$0")/.."
out=docs/images
source scripts/lib.sh
parse_options screenshots.sh '2,4p' "--out:out" "" -- "$@"
[[ ${#demo_args[@]} -eq 0 ]] || { echo "screenshots.sh: unknown option ${demo_args[0]}" >&2; exit 2; }
build=build/demo
build_demo "$build" screenshots.sh
bash tools/browser/install_deps.sh "$build/browser"
mkdir -p "$out"
NODE_PATH="$PWD/$build/browser/node_modules" node tools/browser/page_screenshots.js \
  --demo "$PWD/$build/cvchat-demo" --lib "$PWD/$build" --out "$out"
