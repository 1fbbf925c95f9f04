#!/usr/bin/env bash
# Clipboard history benchmark: the time to record a text copy and a 4K picture copy into
# histories of 300 and 5,000 clips (one in five a picture), and the ratio between the two.
# Environment: BENCH_DIR (default build/bench-clipboard), QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
work=$(realpath -m "${BENCH_DIR:-$build/bench-clipboard}")
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern-bench-history >/dev/null
mkdir -p "$work"
"$build/bench/clipboard/quillfern-bench-history" "$work"
