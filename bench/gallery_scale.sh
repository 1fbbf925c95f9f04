#!/usr/bin/env bash
# The clipboard at scale in the real program, on a private Xvfb with openbox: with 5,000 clips
# (one in five a picture) the longest stall of the window's thread after a copy and after Alt+V
# (a heartbeat on its loop, QUILLFERN_HEARTBEAT), the time until the shown gallery has its clip
# list, and with a 2,000-clip history how soon the program is idle after a stream of copies 0.25 s
# apart, then Alt+V again as after the 5,000-clip start. Then, with 5,000 clips and 3,000 saved
# items, the longest stall for each of the gallery's commands from its keys (copy, paste, delete
# and the paste stack on a recent copy, keeping one, pasting and deleting a saved item, putting
# a reminder), and a burst of 1,000 copies 0.4 s apart begun 2 s after start-up: how many are
# recorded, and whether in order. Then start-up with 5,000 clips and 30,000 saved items: 40 copies
# 0.4 s apart begun 0.5 s after the start and Alt+V among them; the longest stall of the window's
# thread from the start, whether every copy is recorded in order, and when the gallery had its
# lists (goal: no stall over 100 ms). Goals: no stall over 50 ms, the list within 200 ms, idle within
# 2 s, every copy of the burst recorded in order; and with 5,000 clips the longest stall while a
# search is typed into the gallery (no stall over 50 ms). Then Saved at a year's size: with 5,000 clips
# and 30,000 saved items (one in ten a picture, written as lists were before their previews lay
# beside them) and copies kept in Saved, Alt+V to the Saved list (goal 300 ms), the memory of all
# processes 10 s after Alt+V (goal 400 MB, the main one 200), and a stream of 1,000 copies 0.5 s
# apart: the bytes written a copy (goal 5 MB) and the longest stall after a copy (goal 50 ms).
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build, to compare),
# BENCH_PARTS ("copies stream commands burst year startup"), BENCH_CLIPS (5000), BENCH_COPIES (10),
# BENCH_OPENS (5), BENCH_SEARCHES (3), BENCH_STREAM_CLIPS (2000), BENCH_STREAM (3000), BENCH_SAVED (3000),
# BENCH_ROUNDS (3), BENCH_BURST (1000), BENCH_YEAR_SAVED (30000), BENCH_WRITTEN (1000),
# BENCH_STARTUP_SAVED (30000), BENCH_STARTUP_COPIES (40).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"

parts=${BENCH_PARTS:-copies stream commands burst year startup}
runs=0
# Makes a history of $1 clips (and $2 saved items) in a home of its own, where launch starts the
# program: its pid in $qf, its history file in $history.
prepare() {
  runs=$((runs + 1))
  home=$work/run$runs-$1
  mkdir -p "$home/home" "$home/config" "$home/data/com.brambold.app/clipboard" && mkdir -m 700 "$home/runtime"
  python3 "$root/bench/gallery_scale/history.py" "$home/data/com.brambold.app/clipboard" "$1"
  [ "${2:-0}" -eq 0 ] || python3 "$root/bench/gallery_scale/saved.py" "$home/data/com.brambold.app" "$2"
  history=$home/data/com.brambold.app/clipboard/history.json
  trace=$home/trace
  echo '{"historyLimit": 5000}' >"$home/data/com.brambold.app/settings.json"
  heartbeat=$home/heartbeat
  log=$home/log
}
launch() {
  HOME=$home/home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/runtime \
    QUILLFERN_HEARTBEAT=$heartbeat QUILLFERN_TRACE_BRIDGE=1 QUILLFERN_STARTUP_TRACE=$trace \
    "$program" --hidden >"$log" 2>&1 &
  qf=$!
  pids+=("$qf")
}
# Both, then waits until the gallery has its list, unless $3 is "now".
start() {
  prepare "$1" "${2:-0}"
  launch
  [ "${3:-}" = now ] && return
  for _ in $(seq 600); do grep -q "bridge: gallery clip_list ok" "$log" && break; sleep 0.1; done
  sleep 3
}

if [[ " $parts " == *" copies "* ]]; then
  start "${BENCH_CLIPS:-5000}"
  echo "history of ${BENCH_CLIPS:-5000} clips: $(du -h "$work"/run*/data/com.brambold.app/clipboard/history.json | cut -f1)"
  # The gallery is opened first: a page never shown is put to sleep by the web engine, and would
  # hide what a copy costs one that was shown once.
  python3 "$root/bench/gallery_scale/drive.py" open "$qf" "$heartbeat" "$log" "${BENCH_OPENS:-5}"
  python3 "$root/bench/gallery_scale/drive.py" copies "$qf" "$heartbeat" "$log" "${BENCH_COPIES:-10}"
  python3 "$root/bench/gallery_scale/drive.py" search "$qf" "$heartbeat" "$log" "${BENCH_SEARCHES:-3}"
  kill "$qf" 2>/dev/null || true
fi

if [[ " $parts " == *" stream "* ]]; then
  start "${BENCH_STREAM_CLIPS:-2000}"
  python3 "$root/bench/gallery_scale/drive.py" open "$qf" "$heartbeat" "$log" 1 >/dev/null
  python3 "$root/bench/gallery_scale/drive.py" stream "$qf" "$heartbeat" "$log" "${BENCH_STREAM:-3000}"
  # Ten minutes of copying must leave the gallery as quick as at the start.
  python3 "$root/bench/gallery_scale/drive.py" open "$qf" "$heartbeat" "$log" "${BENCH_OPENS:-5}" | sed 's/^open:/after the stream, open:/'
  kill "$qf" 2>/dev/null || true
fi

if [[ " $parts " == *" commands "* ]]; then
  start "${BENCH_CLIPS:-5000}" "${BENCH_SAVED:-3000}"
  echo "commands over ${BENCH_CLIPS:-5000} clips and ${BENCH_SAVED:-3000} saved items ($(du -h "$history" | cut -f1) and $(du -h "$(dirname "$history")/../snippets.json" | cut -f1)):"
  python3 "$root/bench/gallery_scale/drive.py" commands "$qf" "$heartbeat" "$log" "${BENCH_ROUNDS:-3}"
  kill "$qf" 2>/dev/null || true
fi

if [[ " $parts " == *" startup "* ]]; then
  prepare "${BENCH_CLIPS:-5000}" "${BENCH_STARTUP_SAVED:-30000}"
  # The copier is started first, to copy from 0.5 s after the launch however long Python takes
  # to start on a loaded machine; the program is launched at the time it was told.
  launched=$(($(now_ms) + 5000))
  BENCH_HISTORY=$history BENCH_TRACE=$trace BENCH_LAUNCHED=$launched \
    python3 "$root/bench/gallery_scale/drive.py" startup 0 "$heartbeat" "$log" "${BENCH_STARTUP_COPIES:-40}" &
  driver=$!
  while [ "$(now_ms)" -lt "$launched" ]; do sleep 0.01; done
  launch
  wait "$driver"
  echo "start-up over $(du -h "$history" | cut -f1) of history and $(du -h "$(dirname "$history")/../snippets.json" | cut -f1) of saved items"
  kill "$qf" 2>/dev/null || true
fi

if [[ " $parts " == *" burst "* ]]; then
  start "${BENCH_CLIPS:-5000}" "${BENCH_SAVED:-3000}" now
  # Two seconds after start-up is done: the clipboard is watched from then on.
  for _ in $(seq 600); do grep -q "threads started" "$trace" 2>/dev/null && break; sleep 0.1; done
  sleep 2
  python3 "$root/bench/gallery_scale/drive.py" burst "$qf" "$history" "$log" "${BENCH_BURST:-1000}"
  kill "$qf" 2>/dev/null || true
fi

if [[ " $parts " == *" year "* ]]; then
  start "${BENCH_CLIPS:-5000}" "${BENCH_YEAR_SAVED:-30000}"
  snippets=$(dirname "$history")/../snippets.json
  echo "a year of Saved: ${BENCH_CLIPS:-5000} clips and ${BENCH_YEAR_SAVED:-30000} saved items ($(du -h "$history" | cut -f1) and $(du -h "$snippets" | cut -f1) as written before); load $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$root/bench/gallery_scale/drive.py" saved "$qf" "$heartbeat" "$log" "${BENCH_OPENS:-5}"
  xdotool key --clearmodifiers alt+v
  sleep 10
  echo "memory 10 s after Alt+V (goal: 400 MB in all, main 200): $(python3 "$root/bench/pss.py" "$qf" | tr '\n' ' ')"
  xdotool key --clearmodifiers alt+v
  sleep 2
  python3 "$root/bench/gallery_scale/drive.py" written "$qf" "$heartbeat" "$log" "${BENCH_WRITTEN:-1000}"
  echo "after the stream: snippets.json $(du -h "$snippets" | cut -f1), its previews $(du -sh "$(dirname "$snippets")/saved/thumbs" 2>/dev/null | cut -f1); load $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 "$root/bench/gallery_scale/drive.py" saved "$qf" "$heartbeat" "$log" "${BENCH_OPENS:-5}" | sed 's/^saved:/after the stream, saved:/'
  kill "$qf" 2>/dev/null || true
fi
