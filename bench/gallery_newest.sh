#!/usr/bin/env bash
# The newest copy in the gallery on a long history, in the real program on a private Xvfb with
# openbox: a history of BENCH_HISTORY_MB (default 100) MB, 5,000 clips (one in five a picture);
# a colour copied 3 s before Alt+V, and the time from the key until the gallery's first Recent
# card shows that colour (read from the screen), with the longest gap of the window's loop from
# the key until then (its heartbeat). BENCH_RUNS (10) openings quiet, then as many beside 8 busy
# loops. QUILLFERN_BASELINE names another build's program, run in the same session before this
# one, to compare. Goals: shown within 300 ms quiet and 700 ms beside the loops in every run, and
# no gap over 150 ms.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# QUILLFERN_BASELINE, BENCH_RUNS (10), BENCH_HISTORY_MB (100), BENCH_BEFORE (3, seconds).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
runs=${BENCH_RUNS:-10}
megabytes=${BENCH_HISTORY_MB:-100}
before=${BENCH_BEFORE:-3}

history=$work/history
python3 "$root/bench/startup_gallery_history.py" "$history" "$megabytes"
echo "history: $(du -h "$history/history.json" | cut -f1) ($(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))))" "$history/history.json") clips), a copy ${before} s before Alt+V"

busy=()
start_busy() { for _ in $(seq 8); do (while :; do :; done) & busy+=($!); pids+=($!); done; }
stop_busy() {
  [ ${#busy[@]} -gt 0 ] || return 0
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
}

# One program ($2, named $1): started hidden on a fresh copy of the history, its first lists
# loaded, then the openings quiet and beside the loops.
measure() {
  local name=$1 program=$2
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$XDG_CONFIG_HOME" "$data"
  cp -r "$history" "$data/clipboard"
  echo '{"historyLimit": 5000}' >"$data/settings.json"
  local heartbeat=$work/heartbeat.$name log=$work/log.$name
  rm -f "$heartbeat"
  QUILLFERN_HEARTBEAT=$heartbeat QUILLFERN_TRACE_BRIDGE=1 "$program" --hidden >"$log" 2>&1 &
  local qf=$!
  pids+=("$qf")
  for _ in $(seq 1200); do grep -q "bridge: gallery clip_list ok" "$log" && break; sleep 0.1; done
  for load in quiet busy; do
    [ "$load" = busy ] && start_busy
    local shown=() gaps=() never=0 over=0 line
    while read -r line; do
      set -- $line
      shown+=("$1") gaps+=("$2")
      [ "$1" = never ] && never=$((never + 1))
    done < <(python3 "$root/bench/gallery_newest/drive.py" "$qf" "$heartbeat" "$runs" "$before")
    stop_busy
    local goal=300
    [ "$load" = busy ] && goal=700
    local within=0 worst=0
    for i in "${!shown[@]}"; do
      [ "${shown[$i]}" != never ] && [ "${shown[$i]}" -le "$goal" ] && within=$((within + 1))
      [ "${gaps[$i]}" -gt "$worst" ] && worst=${gaps[$i]}
    done
    printf '%-9s %-5s shown ms: %s\n' "$name" "$load" "$(median_of "${shown[@]}")"
    printf '%-9s %-5s longest gap ms: %s\n' "$name" "$load" "$(median_of "${gaps[@]}")"
    echo "$name $load: within $goal ms in $within of ${#shown[@]}, longest gap $worst ms (goal: all, 150 ms)"
  done
  kill "$qf" 2>/dev/null || true
  wait "$qf" 2>/dev/null || true
}

[ -z "${QUILLFERN_BASELINE:-}" ] || measure baseline "$QUILLFERN_BASELINE"
measure this "$program"
