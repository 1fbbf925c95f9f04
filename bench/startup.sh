#!/usr/bin/env bash
# Start-up as the user sees it, on a private Xvfb with openbox: the program started without
# --hidden on a fresh data folder; the time from the start until its main window is mapped, and
# until the window shows a drawn page (a screenshot with more than a few colours; a blank window
# has one). The time of the screenshot that first shows the page is when it was asked for.
# A first run warms the disk caches and is not counted. Goal: mapped already drawn, within 1 s.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# BENCH_RUNS (default 5).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
runs=${BENCH_RUNS:-5}

# One start: prints "MAPPED DRAWN BLANK_SHOTS", milliseconds from the start, and how many
# screenshots of the mapped window showed it blank.
one_start() {
  local start window= mapped= drawn= shot colours blank=0
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$XDG_CONFIG_HOME"
  start=$(now_ms)
  "$program" >/dev/null 2>"$work/quillfern.log" &
  local qf=$!
  pids+=("$qf")
  for _ in $(seq 2000); do
    window=$(xdotool search --onlyvisible --name '^Quillfern$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && { mapped=$(($(now_ms) - start)); break; }
    sleep 0.005
  done
  if [ -n "$window" ]; then
    for _ in $(seq 400); do
      shot=$(now_ms)
      colours=$(import -window "$window" -format %k info: 2>/dev/null || echo 0)
      if [ "$colours" -gt 16 ]; then drawn=$((shot - start)); break; fi
      blank=$((blank + 1))
    done
  fi
  kill "$qf"
  wait "$qf" 2>/dev/null || true
  echo "${mapped:-never} ${drawn:-never} $blank"
}

one_start >/dev/null
maps=() draws=() blanks=()
for _ in $(seq "$runs"); do
  read -r m d b < <(one_start)
  maps+=("$m") draws+=("$d") blanks+=("$b")
done
echo "ms from the start: median of $runs starts, then each start's time"
printf '%-34s %s\n' "main window mapped" "$(median_of "${maps[@]}")"
printf '%-34s %s\n' "main window showing its page" "$(median_of "${draws[@]}")"
printf '%-34s %s\n' "blank screenshots after mapping" "${blanks[*]}"
