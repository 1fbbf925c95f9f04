#!/usr/bin/env bash
# Start-up as the user sees it, on a private Xvfb with openbox: the program started without
# --hidden on a fresh data folder; the time from the start until its main window is mapped, and
# until the window shows a drawn page (a screenshot with more than a few colours; a blank window
# has one). The time of the screenshot that first shows the page is when it was asked for.
# A first run warms the disk caches and is not counted. Goal: mapped already drawn, within 1 s.
# The "loop" case starts the program hidden (--hidden) on a fresh data folder, HIDDEN_STARTS
# (default 10) times, quiet and beside 8 busy loops, and reads the heartbeat on its window's loop
# (QUILLFERN_HEARTBEAT) over the first LOOP_SECONDS (default 15) s of each start: the longest
# gap of each start, and how many starts stayed under 50 ms. With BASELINE_PROGRAM (another
# build's quillfern) both take turns in the same run. Goal: under 50 ms, every start.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# BENCH_CASES (default "window loop"), BENCH_RUNS (default 5), BENCH_TRACE=1 (also the median
# time of each step of start-up the program marks, with QUILLFERN_STARTUP_TRACE, and of each
# screenshot), HIDDEN_STARTS, LOOP_SECONDS, BENCH_LOADS (default "quiet busy"), BASELINE_PROGRAM.
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
runs=${BENCH_RUNS:-5}
cases=${BENCH_CASES:-window loop}

# One start: prints "MAPPED DRAWN BLANK_SHOTS", milliseconds from the start, and how many
# screenshots of the mapped window showed it blank.
one_start() {
  local start window= mapped= drawn= shot colours blank=0
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$XDG_CONFIG_HOME"
  local trace=$work/trace.$RANDOM
  [ "${BENCH_TRACE:-0}" = 1 ] && export QUILLFERN_STARTUP_TRACE=$trace
  start=$(now_ms)
  "$program" >/dev/null 2>"$work/quillfern.log" &
  local qf=$!
  pids+=("$qf")
  for _ in $(seq 2000); do
    window=$(find_windows --onlyvisible --name '^Quillfern$' | head -1 || true)
    [ -n "$window" ] && { mapped=$(($(now_ms) - start)); break; }
    sleep 0.005
  done
  if [ -n "$window" ]; then
    for _ in $(seq 400); do
      shot=$(now_ms)
      colours=$(import -window "$window" -format %k info: 2>/dev/null || echo 0)
      if [ "$colours" -gt 16 ]; then
        echo "$shot screenshot drawn" >>"$trace"
        drawn=$((shot - start)); break
      fi
      echo "$shot screenshot blank" >>"$trace"
      blank=$((blank + 1))
    done
  fi
  kill "$qf"
  wait "$qf" 2>/dev/null || true
  # Each step's time from the start, the first time it was marked in this start.
  [ -f "$trace" ] && awk -v start="$start" '{ t = $1; $1 = ""; step = substr($0, 2)
    if (!(step in seen)) { seen[step] = 1; print t - start "\t" step } }' "$trace" >>"$work/steps"
  rm -f "$trace"
  echo "${mapped:-never} ${drawn:-never} $blank"
}

# One hidden start of program $1 for LOOP_SECONDS: prints the longest gap of its loop in ms
# (0 when none was over the heartbeat's 20 ms), or "ended" when the program ended before.
one_hidden_start() {
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$XDG_CONFIG_HOME"
  local beats=$work/heartbeat.$RANDOM
  QUILLFERN_HEARTBEAT=$beats "$1" --hidden >/dev/null 2>"$work/quillfern.log" &
  local qf=$!
  pids+=("$qf")
  sleep "${LOOP_SECONDS:-15}"
  if kill "$qf" 2>/dev/null; then
    wait "$qf" 2>/dev/null || true
    awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$beats" 2>/dev/null || echo 0
  else
    echo "A start of $1 ended early: $(tail -n 2 "$work/quillfern.log" | tr '\n' ' ')" >&2
    echo ended
  fi
  rm -f "$beats"
}

loop_case() {
  local -A program_of=([current]=$program)
  local names=(current) load name n busy=()
  [ -n "${BASELINE_PROGRAM:-}" ] && { program_of[baseline]=$BASELINE_PROGRAM; names+=(baseline); }
  one_hidden_start "$program" >/dev/null
  for load in ${BENCH_LOADS:-quiet busy}; do
    if [ "$load" = busy ]; then
      for n in $(seq 8); do yes >/dev/null & busy+=("$!"); pids+=("$!"); done
    fi
    local -A gaps=()
    for n in $(seq "${HIDDEN_STARTS:-10}"); do
      for name in "${names[@]}"; do gaps[$name]+=" $(one_hidden_start "${program_of[$name]}")"; done
    done
    echo "longest gap of the window's loop in the first ${LOOP_SECONDS:-15} s of a hidden start, $load, ms:"
    for name in "${names[@]}"; do
      local all=() each=() under=0 g
      read -ra all <<<"${gaps[$name]}"
      for g in "${all[@]}"; do [ "$g" = ended ] || each+=("$g"); done
      for g in "${each[@]}"; do [ "$g" -lt 50 ] && under=$((under + 1)); done
      printf '  %-9s median %s, under 50 ms in %d of %d starts that ran through\n' \
        "$name" "$(median_of "${each[@]}")" "$under" "${#each[@]}"
    done
    [ "${#busy[@]}" -gt 0 ] && { kill "${busy[@]}"; wait "${busy[@]}" 2>/dev/null || true; busy=(); }
  done
}

if [[ " $cases " == *" loop "* ]]; then loop_case; fi
[[ " $cases " == *" window "* ]] || exit 0

one_start >/dev/null
rm -f "$work/steps"
maps=() draws=() blanks=()
for _ in $(seq "$runs"); do
  read -r m d b < <(one_start)
  maps+=("$m") draws+=("$d") blanks+=("$b")
done
echo "ms from the start: median of $runs starts, then each start's time"
printf '%-34s %s\n' "main window mapped" "$(median_of "${maps[@]}")"
printf '%-34s %s\n' "main window showing its page" "$(median_of "${draws[@]}")"
printf '%-34s %s\n' "blank screenshots after mapping" "${blanks[*]}"
if [ "${BENCH_TRACE:-0}" = 1 ] && [ -f "$work/steps" ]; then
  echo "steps of start-up, ms from the start (median of the starts that marked them, in order):"
  sort -t$'\t' -k2,2 -k1,1n "$work/steps" | awk -F'\t' '
    { times[$2] = times[$2] " " $1; n[$2]++ }
    END { for (s in times) { split(substr(times[s], 2), t, " "); printf "%d\t%s\n", t[int((n[s] + 1) / 2)], s } }' |
    sort -n | awk -F'\t' '{ printf "%8d  %s\n", $1, $2 }'
fi
