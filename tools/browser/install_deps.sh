#!/usr/bin/env bash
# Installs the browser driver from the committed lock file into DIR
# (DIR/node_modules), once per lock file content.
#   tools/browser/install_deps.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: install_deps.sh DIR}
mkdir -p "$dir"
stamp="$dir/node_modules/.cvchat-lock.sha256"
want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" && -d $dir/node_modules/playwright-core ]]; then
  exit 0
fi
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "install_deps.sh: $tool is missing (scripts/setup.sh demo)" >&2; exit 1; }
done
cp "$here/package.json" "$here/package-lock.json" "$dir/"
npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
