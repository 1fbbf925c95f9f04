# Shared by the desktop tests: a private home for the program and helpers to watch it.
# Source it, then call start_program [ARGS...]; the program's pid is in $program_pid and its
# standard error in $program_log. Everything is cleaned up on exit.
set -euo pipefail
# A command that ends the script says which, and where: a test that stopped without a word
# can't be read. Functions report their own failing command; subshells leave it to the caller.
set -E
trap 'stopped_status=$?; [ "$BASH_SUBSHELL" -eq 0 ] && echo "Stopped: \"$BASH_COMMAND\" failed with status $stopped_status at line $LINENO (${FUNCNAME[*]:-main})." >&2' ERR
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/own_processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/find_windows.sh"
program=$1
if [ -z "${DISPLAY:-}" ]; then
  echo "No DISPLAY: skipped."
  exit 77
fi
artifacts=${QUILLFERN_TEST_ARTIFACTS:-$(mktemp -d)}
mkdir -p "$artifacts"
root=$(mktemp -d)
program_pid=
program_log=
cleanup() {
  local status=${1:-$?}
  # A failure shows how the program's own run ended: a sanitizer's report or a crash entry.
  if [ "$status" -ne 0 ] && [ -n "$program_log" ] && [ -s "$program_log" ]; then
    echo "The program's standard error ended with:"
    tail -n 60 "$program_log"
    cat "$(dirname "$program_log")"/data/com.brambold.app/crash.log 2>/dev/null || true
  fi
  signal_own KILL "$program_pid"
  # The program's web processes end a moment after it and may still write into its folders: a
  # removal racing them leaves a folder "not empty" and would fail a test that passed.
  if [ -n "$program_pid" ]; then wait "$program_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  for _ in $(seq 50); do
    rm -rf "$root" 2>/dev/null && break
    sleep 0.1
  done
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

# The web processes the program started, and those of them that loaded the module keeping its
# pages' script heap collected (it goes only into the pages' process, never a chat's).
web_processes() { pgrep -P "$program_pid" -f WebKitWebProcess || true; }
collecting_web_processes() {
  local pid
  for pid in $(web_processes); do
    grep -q libquillfern-web-process.so "/proc/$pid/maps" 2>/dev/null && echo "$pid"
  done
  return 0
}

# Waits up to $2 seconds (default 300, for a start on an over-committed machine) for a line matching $1 in the program's standard error.
wait_for_log() {
  local pattern=$1 limit=${2:-300}
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -qs -- "$pattern" "$program_log" && return 0
    kill -0 "$program_pid" 2>/dev/null || { echo "The program ended early:"; cat "$program_log"; return 1; }
    sleep 0.1
  done
  echo "Timed out waiting for '$pattern'; the program said:"
  cat "$program_log"
  print_stacks
  return 1
}

# Where a program that stopped answering waits: the stack of each thread of it and of the
# processes it started (the web engine's among them).
print_stacks() {
  command -v gdb >/dev/null || return 0
  local pids=("$program_pid") at=0 pid
  while [ "$at" -lt "${#pids[@]}" ]; do
    pids+=($(ps -o pid= --ppid "${pids[$at]}" 2>/dev/null || true))
    at=$((at + 1))
  done
  # And any process started with this run's folders that is no longer below the program.
  local env
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [[ " ${pids[*]} " == *" $pid "* ]] && continue
    if tr '\0' '\n' 2>/dev/null <"$env" | grep -q "^XDG_RUNTIME_DIR=$root/"; then
      echo "Also of this run, with parent $(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' '): $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
      pids+=("$pid")
    fi
  done
  for pid in "${pids[@]}"; do
    echo "Threads of $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone)):"
    timeout 120 gdb -p "$pid" -batch -ex "thread apply all bt 25" 2>/dev/null | grep -E '^(Thread|#)' || true
  done
}

# A session bus of the test's own that starts no installed service (a file manager, a
# notification server or GVfs would answer in place of the test's own, or outlive it); its
# address exported, its pid in $bus_pid. Ended on exit.
bus_pid=
start_private_bus() {
  local out
  out=$(dbus-daemon --config-file="$(dirname "${BASH_SOURCE[0]}")/../support/session-bus.conf" --fork \
    --print-address=1 --print-pid=1 2>/dev/null)
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  bus_pid=$(sed -n 2p <<<"$out")
}

# The program's top-level window titled exactly $1 ("--onlyvisible" as $2 for mapped only).
window_of() {
  # Empty when there is none yet: xdotool's failure would end a caller under pipefail.
  { find_windows --all --pid "$program_pid" ${2:-} --name "^$1\$" || true; } | head -1
}

stop_program() {
  signal_own TERM "$program_pid"
  local code=0
  wait "$program_pid" || code=$?
  program_pid=
  return $code
}

# Finds the program's tray menu on the session bus, as a panel would: its connection in
# $tray_name, the menu's object in $tray_menu and its items (dbusmenu's layout) in $tray_layout.
read_tray_menu() {
  local n pid
  tray_name=
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
               --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1 || true)
    [ "$pid" = "$program_pid" ] && tray_name=$n && break
  done
  [ -n "$tray_name" ] || { echo "The program is not on the session bus."; return 1; }
  tray_menu=$(gdbus introspect --session --dest "$tray_name" --object-path / --recurse | { grep -o 'node /[^ ]*/Menu' || true; } | head -1 | cut -c6-)
  [ -n "$tray_menu" ] || { echo "The program exports no tray menu."; return 1; }
  tray_layout=$(gdbus call --session --dest "$tray_name" --object-path "$tray_menu" \
                  --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]")
}

# Clicks the tray menu item labelled $1. The program may end before its answer to the click
# leaves: that isn't an error.
click_tray_item() {
  local id
  read_tray_menu || return 1
  id=$(grep -o "(\([0-9]*\), {[^}]*'label': <'$1'>" <<<"$tray_layout" | grep -o '^([0-9]*' | tr -d '(' || true)
  [ -n "$id" ] || { echo "The tray menu lacks \"$1\": $tray_layout"; return 1; }
  gdbus call --session --dest "$tray_name" --object-path "$tray_menu" --method com.canonical.dbusmenu.Event -- \
    "$id" clicked "<int32 0>" 0 >/dev/null 2>&1 || true
}
