# Shared by the desktop tests: a private home for the program and helpers to watch it.
# Source it, then call start_program [ARGS...]; the program's pid is in $program_pid and its
# standard error in $program_log. Everything is cleaned up on exit.
set -euo pipefail
program=$1
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY: skipped."
  exit 77
fi
artifacts=${QUILLFERN_TEST_ARTIFACTS:-$(mktemp -d)}
mkdir -p "$artifacts"
root=$(mktemp -d)
program_pid=
cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -KILL "$program_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

start_program() {
  local run="$root/run$RANDOM"
  mkdir -p "$run/home" "$run/data" "$run/config" "$run/runtime"
  chmod 700 "$run/runtime"
  program_log="$run/stderr"
  # A test may put store files in place first: before_start DATA_FOLDER.
  if declare -F before_start >/dev/null; then before_start "$run/data/com.brambold.app"; fi
  HOME="$run/home" XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" \
    XDG_RUNTIME_DIR="$run/runtime" QUILLFERN_TRACE_BRIDGE=1 \
    "$program" "$@" >"$run/stdout" 2>"$program_log" &
  program_pid=$!
}

# Waits up to $2 seconds (default 90, for a busy machine) for a line matching $1 in the program's standard error.
wait_for_log() {
  local pattern=$1 limit=${2:-90}
  for _ in $(seq $((limit * 10))); do
    grep -q -- "$pattern" "$program_log" && return 0
    kill -0 "$program_pid" 2>/dev/null || { echo "The program ended early:"; cat "$program_log"; return 1; }
    sleep 0.1
  done
  echo "Timed out waiting for '$pattern'; the program said:"
  cat "$program_log"
  return 1
}

# The program's top-level window titled exactly $1 ("--onlyvisible" as $2 for mapped only).
window_of() {
  xdotool search --all --pid "$program_pid" ${2:-} --name "^$1\$" 2>/dev/null | head -1
}

stop_program() {
  kill -TERM "$program_pid"
  local code=0
  wait "$program_pid" || code=$?
  program_pid=
  return $code
}
