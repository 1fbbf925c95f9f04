#!/usr/bin/env bash
# Start-up as the user sees it, on a private Xvfb with openbox: the program started without
# --hidden on a fresh data folder; the time from the start until its main window is mapped, and
# until the window shows a drawn page (a screenshot with more than a few colours; a blank window
# has one). The time of the screenshot that first shows the page is when it was asked for.
# A first run warms the disk caches and is not counted. Goal: mapped already drawn, within 1 s.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# BENCH_RUNS (default 5), BENCH_TRACE=1 (also the median time of each step of start-up the program
# marks, with QUILLFERN_STARTUP_TRACE, and of each screenshot).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
runs=${BENCH_RUNS:-5}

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
