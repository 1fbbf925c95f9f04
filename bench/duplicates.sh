#!/usr/bin/env bash
# Finding duplicates in a tree of 50,000 files: Quillfern against jdupes, rmlint and fdupes on
# the same tree, warm cache, best of three runs each. Prints seconds and the peers' times as
# multiples of ours (above 1: we are faster).
#   bench/duplicates.sh [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
files=${1:-50000}
build=${QUILLFERN_BENCH_BUILD_DIR:-build-bench}
for tool in jdupes rmlint fdupes; do
  command -v $tool >/dev/null || { echo "$tool is missing: apt-get install jdupes rmlint fdupes" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFERN_TESTS=OFF -DQUILLFERN_DESKTOP=OFF >/dev/null
cmake --build "$build" --target bench_duplicates >/dev/null
driver="$build/bench/duplicates/bench_duplicates"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
"$driver" generate "$tree" "$files"
# Warm the cache: every byte read once.
find "$tree" -type f -print0 | xargs -0 cat >/dev/null

best() {  # best of three wall-clock seconds of a command
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(echo "$t0 $t1 $best" | awk '{t=$2-$1; if ($3=="" || t<$3) print t; else print $3}')
  done
  echo "$best"
}
# Copies reported in fdupes' format (groups of lines separated by blank lines).
copies() { awk 'NF {n++; next} {if (n) c += n - 1; n = 0} END {if (n) c += n - 1; print c+0}' "$1"; }

ours=$(best "$driver" find "$tree")
jd=$(best jdupes -r -q "$tree")
# rmlint replaces its output file rather than writing into it: never hand it /dev/null.
rm=$(best rmlint -T df -o fdupes:"$work/rm-timed.txt" "$tree")
fd=$(best fdupes -r -q "$tree")

"$driver" find "$tree" | sed 's/^/quillfern: /'
jdupes -r -q "$tree" >"$work/jd.txt"; echo "jdupes:    $(copies "$work/jd.txt") copies"
rmlint -T df -o fdupes:"$work/rm.txt" "$tree" >/dev/null 2>&1; echo "rmlint:    $(copies "$work/rm.txt") copies"
fdupes -r -q "$tree" >"$work/fd.txt"; echo "fdupes:    $(copies "$work/fd.txt") copies"

printf '\n%-10s %8s %8s\n' tool seconds ratio
printf '%-10s %8.3f %8s\n' quillfern "$ours" 1.00
for pair in "jdupes $jd" "rmlint $rm" "fdupes $fd"; do
  set -- $pair
  printf '%-10s %8.3f %8.2f\n' "$1" "$2" "$(echo "$2 $ours" | awk '{print $1/$2}')"
done
