#!/usr/bin/env bash
# The gallery opened while the program starts, on a private Xvfb with openbox: the program
# started the default way (its main window shown once its page is ready) on a history of
# BENCH_HISTORY_MB (default 107) MB, and the gallery key pressed as soon as the program answers
# it. Each start is watched for 12 s from the gallery's opening, a look every half second: how
# many looks found the gallery in place (shown, with the focus), when the main window came up,
# and whether the gallery was still in place at the end. Goal: in place 12 s later in every
# start, and the main window up meanwhile.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# BENCH_RUNS (default 10), BENCH_HISTORY_MB (default 107).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
runs=${BENCH_RUNS:-10}
megabytes=${BENCH_HISTORY_MB:-107}

history=$work/history
python3 "$root/bench/startup_gallery_history.py" "$history" "$megabytes"
active() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*' | head -1)"; }
# The program's shown window titled exactly $1: only its windows are on this display.
window_of() { { find_windows --onlyvisible --name "^$1\$" || true; } | head -1; }

# One start: prints "KEY OPENED MAIN SHOWN LOOKS END": ms from the start until the key answered,
# the gallery showed and the main window showed; the looks (of 24) that found the gallery shown,
# and shown with the focus; and the last look: "kept", "unfocused" or "gone" ("ended": the
# program ended by itself).
one_start() {
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$XDG_CONFIG_HOME" "$data"
  cp -r "$history" "$data/clipboard"
  echo '{"historyLimit": 5000}' >"$data/settings.json"
  local trace=$work/trace.$RANDOM start key= opened= main= gallery= looks=0 shown=0 last=gone
  start=$(now_ms)
  QUILLFERN_STARTUP_TRACE=$trace "$program" >/dev/null 2>"$work/quillfern.log" &
  local qf=$!
  pids+=("$qf")
  # The key answers once it is registered; the loop takes it when it runs.
  for _ in $(seq 12000); do
    grep -q " keys registered$" "$trace" 2>/dev/null && break
    kill -0 "$qf" 2>/dev/null || break
    sleep 0.01
  done
  key=$(($(now_ms) - start))
  xdotool key --clearmodifiers alt+v
  for _ in $(seq 3000); do
    kill -0 "$qf" 2>/dev/null || break
    gallery=$(window_of "Quillfern gallery")
    [ -n "$gallery" ] && { opened=$(($(now_ms) - start)); break; }
    [ -z "$main" ] && [ -n "$(window_of Quillfern)" ] && main=$(($(now_ms) - start))
    sleep 0.01
  done
  if [ -n "$gallery" ]; then
    local look_at=$(now_ms)
    for _ in $(seq 24); do
      look_at=$((look_at + 500))
      while [ "$(now_ms)" -lt "$look_at" ]; do
        [ -z "$main" ] && [ -n "$(window_of Quillfern)" ] && main=$(($(now_ms) - start))
        sleep 0.02
      done
      # Looked for at each look too: on a loaded machine a look may take longer than its turn.
      [ -z "$main" ] && [ -n "$(window_of Quillfern)" ] && main=$(($(now_ms) - start))
      if [ -n "$(window_of "Quillfern gallery")" ]; then
        shown=$((shown + 1))
        [ "$(active)" = "$gallery" ] && looks=$((looks + 1)) last=kept || last=unfocused
      else
        last=gone
      fi
    done
  fi
  # A program that ended by itself is told: the start counts as failed.
  kill -0 "$qf" 2>/dev/null || { last=ended; tail -3 "$work/quillfern.log" >&2; }
  kill "$qf" 2>/dev/null || true
  wait "$qf" 2>/dev/null || true
  rm -f "$trace"
  echo "$key ${opened:-never} ${main:-never} $shown $looks $last"
}

echo "history: $(du -h "$history/history.json" | cut -f1) ($(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))))" "$history/history.json") clips); load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %8s %11s %8s %7s %9s %s\n' start "key ms" "gallery ms" "main ms" shown "in place" "12 s later"
kept=0
for run in $(seq "$runs"); do
  read -r key opened main shown looks last < <(one_start)
  printf '%-6s %8s %11s %8s %7s %9s %s\n' "$run" "$key" "$opened" "$main" "$shown/24" "$looks/24" "$last"
  [ "$last" = kept ] && kept=$((kept + 1))
done
echo "gallery still in place 12 s after opening: $kept of $runs (goal: $runs of $runs)"
