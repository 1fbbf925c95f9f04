#!/usr/bin/env bash
# Saved thumbnails benchmark: the time to serve a saved item's thumbnail by its address with 300
# and 30,000 saved items, unchanged and just after a change, and for an address no item has;
# the ratios between the two sizes.
# Environment: BENCH_DIR (default build/bench-saved-thumbs), QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
work=$(realpath -m "${BENCH_DIR:-$build/bench-saved-thumbs}")
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern-bench-saved-thumbs >/dev/null
mkdir -p "$work"
"$build/bench/clipboard/quillfern-bench-saved-thumbs" "$work"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
