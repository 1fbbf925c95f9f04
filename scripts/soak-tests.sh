#!/usr/bin/env bash
# Runs a built tree's tests again and again beside a CPU load the size of the machine, in the
# environment scripts/test.sh gives them, and tells which failed and how often.
#
#   scripts/soak-tests.sh BUILD_DIR REGEX N [ctest arguments...]
#
# Each test matching REGEX runs up to N times (ctest --repeat until-fail:N: a test that fails
# stops there); QUILLFERN_SOAK_ROUNDS (1 by default) repeats all that, so a test's failures
# can be counted. QUILLFERN_SOAK_CPUS (a taskset list such as 0,1) pins the tests and the load
# to those cores. Nothing is built here: build the tree first (scripts/test.sh shows how).
set -euo pipefail
# Pinned: the script again under taskset, so the tests and the load inherit the cores.
if [ -n "${QUILLFERN_SOAK_CPUS:-}" ] && [ -z "${QUILLFERN_SOAK_PINNED:-}" ]; then
  QUILLFERN_SOAK_PINNED=1 exec taskset -c "$QUILLFERN_SOAK_CPUS" "$0" "$@"
fi
if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR REGEX N [ctest arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
regex=$2
repeats=$3
shift 3
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build is not a built tree" >&2; exit 2; }
cd "$(dirname "$0")/.."
rounds=${QUILLFERN_SOAK_ROUNDS:-1}
cpus=$(nproc)  # the cores this process may use

load_pids=()
log=$(mktemp -d)
stop_load() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  load_pids=()
}
. scripts/test_env.sh
trap 'stop_load; test_env_cleanup' EXIT
trap 'exit 130' INT TERM

# One busy loop per core the tests may use.
for _ in $(seq "$cpus"); do
  bash -c 'while :; do :; done' &
  load_pids+=($!)
done
echo "Load: $cpus busy loops${QUILLFERN_SOAK_CPUS:+ on cores $QUILLFERN_SOAK_CPUS}; ctest log in $log"

for round in $(seq "$rounds"); do
  # ctest fails when a test does; the summary below says which.
  tree_ctest "$build" -R "$regex" --repeat "until-fail:$repeats" -j "$cpus" \
    --output-on-failure "$@" >"$log/round-$round.log" 2>&1 || true
  echo "Round $round of $rounds done"
done
stop_load

# Every run of a test is one "Test #k: name ... outcome" line.
cat "$log"/round-*.log | awk '
  /Test +#[0-9]+: / {
    name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
    runs[name]++
    if ($0 !~ / Passed /) {
      failed[name]++
      outcome = $0; sub(/.*\.\.\.* */, "", outcome); sub(/ +[0-9.]+ sec.*/, "", outcome)
      how[name] = how[name] (how[name] == "" ? "" : ", ") outcome
    }
  }
  END {
    for (n in runs) {
      total++
      if (!(n in failed)) printf "passed %-70s %d of %d runs\n", n, runs[n], runs[n]
    }
    for (n in failed) printf "FAILED %-70s %d of %d runs (%s)\n", n, failed[n], runs[n], how[n]
    if (total == 0) { print "No test ran: does the regex match?"; exit 1 }
    for (n in failed) nfailed++
    printf "%d tests, %d of them failed at least once.\n", total, nfailed
    exit (nfailed > 0)
  }'
