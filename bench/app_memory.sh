#!/usr/bin/env bash
# Memory of the running program, on a private Xvfb with openbox: the proportional set size (PSS)
# of the program and of every process it started (the web engine's web and network processes),
# each and in all,
#   1. idle with an empty history, once start-up has settled;
#   2. with a 5,000-clip history (one in five a picture), after the gallery was opened once
#      (Alt+V) and closed (Escape);
#   3. the peak of each process during a stream of BENCH_STREAM copies 0.25 s apart into a
#      2,000-clip history;
#   4. with the history limit at 5,000 and copies kept in Saved: the gallery opened once on a
#      5,000-clip history, BENCH_FULL_STREAM copies 0.25 s apart, then Alt+V once; what the
#      processes hold BENCH_SETTLE_SECONDS after the gallery showed, and the main process's
#      figure over those seconds (memory the program no longer needs is given back meanwhile).
# Goals: 1. at most 180 MB in all; 2. at most 400 MB in all; 3. no process above 400 MB;
# 4. at most 400 MB in all, the main process at most 200 MB.
# Run as root, each line also gives the distinct physical pages of those processes ("resident"):
# PSS drops whenever other programs on the machine map the same libraries, that figure doesn't.
# For scale, CopyQ's idle figure when it is installed.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# BENCH_SETTLE_SECONDS (default 10), BENCH_STREAM (default 3000), BENCH_FULL_STREAM (default 3000).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
settle=${BENCH_SETTLE_SECONDS:-10}
stream=${BENCH_STREAM:-3000}
full_stream=${BENCH_FULL_STREAM:-3000}
cmake --build "$build" --target quillfern-bench-make-history >/dev/null
make_history=$build/bench/clipboard/quillfern-bench-make-history

# Starts the program hidden on a fresh data folder with a history of $1 clips and the settings
# $2 (none by default); its pid in $qf.
start() {
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$data" "$XDG_CONFIG_HOME"
  [ "$1" -eq 0 ] || "$make_history" "$data" "$1"
  [ -z "${2:-}" ] || echo "$2" >"$data/settings.json"
  QUILLFERN_TRACE_BRIDGE=1 "$program" --hidden >/dev/null 2>"$work/quillfern.log" &
  qf=$!
  pids+=("$qf")
  for _ in $(seq 600); do grep -qs "bridge: gallery clip_list ok" "$work/quillfern.log" && break; sleep 0.1; done
}
stop() { kill "$qf"; wait "$qf" 2>/dev/null || true; }
# "main 75, web 61 58, network 22 = 216 MB (resident 252 MB)" from pss.py's lines.
summary() {
  awk '$1 == "total" { total = $2; next }
       $1 == "resident" { resident = " (resident " $2 " MB)"; next }
       { n = $1; if (!(n in seen)) { order[++k] = n; seen[n] = 1 }
         sizes[n] = sizes[n] " " $3 }
       END { for (i = 1; i <= k; i++) printf "%s%s%s", (i > 1 ? ", " : ""), order[i], sizes[order[i]];
             printf " = %s MB%s\n", total, resident }'
}
gallery_shown() { find_windows --onlyvisible --name "^Quillfern gallery\$" >/dev/null; }
# Alt+V, and waits until the gallery is shown.
show_gallery() {
  xdotool key --clearmodifiers alt+v
  for _ in $(seq 300); do gallery_shown && break; sleep 0.1; done
  gallery_shown || echo "Alt+V did not show the gallery." >&2
}
# $1 copies 0.25 s apart.
copy_stream() {
  for i in $(seq "$1"); do
    echo "copy $i of the stream, $RANDOM" | xclip -selection clipboard -i >/dev/null 2>&1
    sleep 0.25
  done
}

start 0
sleep "$settle"
idle=$(python3 "$root/bench/pss.py" "$qf" | summary)
stop

start 5000
sleep "$settle"
show_gallery
sleep "$settle"
xdotool key --clearmodifiers Escape
sleep "$settle"
full=$(python3 "$root/bench/pss.py" "$qf" | summary)
stop

start 2000
sleep "$settle"
python3 "$root/bench/pss.py" --peak "$qf" "$work/stream-done" >"$work/peaks" &
watcher=$!
copy_stream "$stream"
sleep 2
touch "$work/stream-done"
wait "$watcher"
peaks=$(summary <"$work/peaks")
stop

start 5000 '{"historyLimit": 5000, "saveCopies": true}'
sleep "$settle"
show_gallery
sleep "$settle"
xdotool key --clearmodifiers Escape
copy_stream "$full_stream"
sleep 2
show_gallery
# The main process each second after the gallery showed.
main_after=()
for _ in $(seq "$settle"); do
  sleep 1
  main_after+=("$(python3 "$root/bench/pss.py" "$qf" | awk '$1 == "main" { print int($3 + 0.5) }')")
done
after_stream=$(python3 "$root/bench/pss.py" "$qf" | summary)
stop

copyq_idle=-
if command -v copyq >/dev/null; then
  copyq >/dev/null 2>&1 &
  cq=$!
  pids+=("$cq")
  sleep "$settle"
  copyq_idle=$(python3 "$root/bench/pss.py" "$cq" | summary)
  kill "$cq"
fi

echo "PSS of the program's processes (MB); resident: the distinct pages they map, shared or not"
echo "idle, empty history (goal: at most 180 in all):  $idle"
echo "5,000 clips, gallery opened once (goal: 400):    $full"
echo "peak during $stream copies 0.25 s apart into 2,000 clips (goal: no process above 400):"
echo "                                                 $peaks"
echo "after $full_stream copies 0.25 s apart into 5,000 clips and Alt+V, $settle s on (goal: 400, main 200):"
echo "                                                 $after_stream"
echo "  main process each second after the gallery showed: ${main_after[*]}"
echo "CopyQ idle:                                      $copyq_idle"
