#!/usr/bin/env bash
# The clipboard at scale in the real program, on a private Xvfb with openbox: with 5,000 clips
# (one in five a picture) the longest stall of the window's thread after a copy and after Alt+V
# (a heartbeat on its loop, QUILLFERN_HEARTBEAT), the time until the shown gallery has its clip
# list, and with a 2,000-clip history how soon the program is idle after a stream of copies 0.25 s
# apart, then Alt+V again as after the 5,000-clip start; and with 5,000 clips the longest stall
# while a search is typed into the gallery. Goals: no stall over 50 ms, the list within 200 ms,
# idle within 2 s.
# Environment: QUILLFERN_BUILD_DIR (default build), BENCH_CLIPS (5000), BENCH_COPIES (10),
# BENCH_OPENS (5), BENCH_SEARCHES (3), BENCH_STREAM_CLIPS (2000), BENCH_STREAM (3000).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"

# Starts the program on a history of $1 clips in a home of its own; its pid in $qf.
start() {
  local home=$work/run$1
  mkdir -p "$home/home" "$home/config" "$home/data/com.brambold.app/clipboard" && mkdir -m 700 "$home/runtime"
  python3 "$root/bench/gallery_scale/history.py" "$home/data/com.brambold.app/clipboard" "$1"
  echo '{"historyLimit": 5000}' >"$home/data/com.brambold.app/settings.json"
  heartbeat=$home/heartbeat
  log=$home/log
  HOME=$home/home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/runtime \
    QUILLFERN_HEARTBEAT=$heartbeat QUILLFERN_TRACE_BRIDGE=1 \
    "$program" --hidden >"$log" 2>&1 &
  qf=$!
  pids+=("$qf")
  for _ in $(seq 600); do grep -q "bridge: gallery clip_list ok" "$log" && break; sleep 0.1; done
  sleep 3
}

start "${BENCH_CLIPS:-5000}"
echo "history of ${BENCH_CLIPS:-5000} clips: $(du -h "$work"/run*/data/com.brambold.app/clipboard/history.json | cut -f1)"
# The gallery is opened first: a page never shown is put to sleep by the web engine, and would
# hide what a copy costs one that was shown once.
python3 "$root/bench/gallery_scale/drive.py" open "$qf" "$heartbeat" "$log" "${BENCH_OPENS:-5}"
python3 "$root/bench/gallery_scale/drive.py" copies "$qf" "$heartbeat" "$log" "${BENCH_COPIES:-10}"
python3 "$root/bench/gallery_scale/drive.py" search "$qf" "$heartbeat" "$log" "${BENCH_SEARCHES:-3}"
kill "$qf" 2>/dev/null || true

start "${BENCH_STREAM_CLIPS:-2000}"
python3 "$root/bench/gallery_scale/drive.py" open "$qf" "$heartbeat" "$log" 1 >/dev/null
python3 "$root/bench/gallery_scale/drive.py" stream "$qf" "$heartbeat" "$log" "${BENCH_STREAM:-3000}"
# Ten minutes of copying must leave the gallery as quick as at the start.
python3 "$root/bench/gallery_scale/drive.py" open "$qf" "$heartbeat" "$log" "${BENCH_OPENS:-5}" | sed 's/^open:/after the stream, open:/'
