#!/usr/bin/env bash
# The first wheel after a start, without a compositor: the program is started STARTS times
# (default 10) on a private X server with a window manager and PCManFM showing one selected
# picture, and the wheel key is held as soon as its main page answers: is the first frame of the wheel
# on the screen its page (not a blank disc), does it show the slices already, and how long
# after it is on the screen do they show? BUSY=N runs N busy loops beside it (the machine may be
# busy already). Goal: the slices from the first frame, 10 of 10.
# Environment: STARTS, BUSY, QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
starts=${STARTS:-10}
busy=${BUSY:-0}
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern wheel_first_look fake_services >/dev/null
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
look_tool=$build/tests/desktop/wheel_first_look

set -- "$build/src/app/quillfern"
source "$root/tests/desktop/file_manager_lib.sh"
hogs=()
trap 'signal_own TERM "${hogs[@]}"; cleanup; stop_desktop' EXIT
for _ in $(seq "$busy"); do yes >/dev/null & hogs+=($!); done

show_pictures 1
drawn=0 sliced=0
for run in $(seq "$starts"); do
  start_program --hidden
  wait_for_log "bridge: main settings_get ok"
  xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
  look=$("$look_tool" || true)
  first=$(sed -n 's/^first //p' <<<"$look")
  slices=$(grep -m1 ' slices$' <<<"$look" | tr -d '+' | cut -d' ' -f1 || true)
  shown=$(sed -n 's/^on the screen \([0-9]*\) ms after the key$/\1/p' <<<"$look")
  if [ "$first" = plate ] || [ "$first" = slices ]; then drawn=$((drawn + 1)); fi
  if [ "$first" = slices ]; then sliced=$((sliced + 1)); fi
  printf 'start %2d: on the screen %5s ms after the key, first frame %-6s slices %5s ms later, load %s\n' \
    "$run" "${shown:-?}" "${first:-none}" "${slices:-?}" "$(cut -d' ' -f1 /proc/loadavg)"
  stop_program || true
done
echo "the first wheel showed its page from its first frame in $drawn of $starts starts, its slices in $sliced (goal: all)"
