#!/usr/bin/env bash
# What the wheel's own web process holds through a day of holds, on a private X server with
# openbox and Thunar showing two selected notes: the program starts hidden, and the wheel key
# (Alt+Q) is held HOLDS (default 1000) times in a row with XTest, each hold until the slices show,
# the keys going up with the pointer in the dead zone so nothing runs. The proportional set size
# (PSS, bench/pss.py) of the wheel's web process and of the pages' one is told after the 20th hold
# and every 100th. Goal: the wheel's web process grows at most 20 MB from the 20th hold to the
# 1,000th.
#
# The wheel's web process is told from the pages' one by the processor time the first holds take
# in each: only the wheel's page draws.
#
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build's program,
# held with this build's tools; default its quillfern), HOLDS.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$repo" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
holds=${HOLDS:-1000}
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$repo/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern wheel_first_look fake_services >/dev/null
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
look_tool=$build/tests/desktop/wheel_first_look

fm_program=thunar
set -- "${QUILLFERN_PROGRAM:-$build/src/app/quillfern}"
source "$repo/tests/desktop/file_manager_lib.sh"

show_notes 2
# Over the file list's empty part, far enough from the screen's edges for the first ring.
eval "$(xdotool getwindowgeometry --shell "$fm_window")"
px=$((X + WIDTH * 2 / 3)) py=$((Y + HEIGHT * 2 / 3))
[ "$px" -ge 130 ] && [ "$py" -ge 130 ] || { px=400 py=400; }

start_program --hidden
wait_for_log "bridge: main settings_get ok"
xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
pointer_to "$px" "$py"

web_pids() { pgrep -P "$program_pid" -f WebKitWebProcess || true; }
# Processor ticks a process has used.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
pss_of() { python3 "$repo/bench/pss.py" "$program_pid" | awk -v p="$1" '$2 == p { print $3 }'; }
pids=($(web_pids))
[ "${#pids[@]}" -eq 2 ] || { echo "Not two web processes: ${pids[*]}"; exit 1; }
before=($(ticks "${pids[0]}") $(ticks "${pids[1]}"))
echo "wheel's web process over $holds holds on Thunar, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "holds  wheel MB  pages MB  main MB"
tell() {
  printf '%5d  %8s  %8s  %7s\n' "$1" "$(pss_of "$wheel_pid")" "$(pss_of "$pages_pid")" \
    "$(python3 "$repo/bench/pss.py" "$program_pid" | awk '$1 == "main" { print $3 }')"
}
done_holds=0
for mark in 20 $(seq 100 100 "$holds"); do
  [ "$mark" -le "$holds" ] || break
  "$look_tool" --holds $((mark - done_holds)) >>"$desk/holds" || true
  done_holds=$mark
  if [ -z "${wheel_pid:-}" ]; then
    if [ $(($(ticks "${pids[0]}") - before[0])) -gt $(($(ticks "${pids[1]}") - before[1])) ]; then
      wheel_pid=${pids[0]} pages_pid=${pids[1]}
    else
      wheel_pid=${pids[1]} pages_pid=${pids[0]}
    fi
  fi
  # What a hold's page left behind is let go at the engine's next whole collection.
  sleep 35
  tell "$mark"
done
shown=$(grep -c 'slices [0-9]' "$desk/holds" || true)
echo "slices shown in $shown of $done_holds holds"
stop_program || true
