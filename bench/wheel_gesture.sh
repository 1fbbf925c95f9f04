#!/usr/bin/env bash
# A quick gesture as a user makes it, from outside: on a private X server with openbox and Thunar
# showing three selected pictures, the wheel key (Alt+Q) goes down with XTest, the pointer moves
# on through Convert → Image → PNG in 0.15 s and the keys go up at 0.4 s, whatever is shown.
# Each gesture is told by what it did to the folder: "png" (the three PNGs made), "moved" (the
# pictures moved, as Organize does), "other" (anything else made) or "nothing".
#
# Conditions (BENCH_CONDITIONS, default "late busy quiet"):
#   late   Thunar stopped (SIGSTOP) from the key going down for 0.8 s, so that the selection, and
#          with it the wheel, comes after the keys went up
#   busy   beside 8 busy loops
#   quiet  nothing else running
# GESTURES (default 10) each. Goal: "png" or "nothing", never another choice, late and busy;
# quiet, "png" 10 of 10.
#
# Environment: QUILLFERN_BUILD_DIR (default build); BASELINE_BUILD_DIR (a build folder of the
# baseline, e.g. the main checkout's: both builds are told, taking turns); GESTURES;
# BENCH_CONDITIONS.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$repo" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
gestures=${GESTURES:-10}
conditions=${BENCH_CONDITIONS:-late busy quiet}

[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$repo/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern wheel_first_look fake_services >/dev/null
builds=(current)
declare -A program_of=([current]=$build/src/app/quillfern)
if [ -n "${BASELINE_BUILD_DIR:-}" ]; then
  baseline=$(realpath -m "$BASELINE_BUILD_DIR")
  cmake --build "$baseline" --target quillfern >/dev/null
  builds+=(baseline)
  program_of[baseline]=$baseline/src/app/quillfern
fi
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
look_tool=$build/tests/desktop/wheel_first_look

fm_program=thunar
set -- "${program_of[current]}"
source "$repo/tests/desktop/file_manager_lib.sh"
others=()
trap 'signal_own CONT "${fm_pid:-}" 2>/dev/null || true; signal_own TERM "${others[@]}"; cleanup; stop_desktop' EXIT

show_pictures 3
folder=$desk/pictures-3
fm_pid=$(xdotool getwindowpid "$fm_window")
# Over the file list's empty part, far enough from the screen's edges for the outer ring.
eval "$(xdotool getwindowgeometry --shell "$fm_window")"
px=$((X + WIDTH * 2 / 3)) py=$((Y + HEIGHT * 2 / 3))
[ "$px" -ge 300 ] && [ "$py" -ge 300 ] || { px=400 py=400; }

load_up() {
  local n
  for n in $(seq "$([ "$1" = busy ] && echo 8 || echo 0)"); do
    yes >/dev/null &
    others+=("$!")
  done
}
load_down() {
  [ "${#others[@]}" -gt 0 ] || return 0
  signal_own TERM "${others[@]}"
  wait "${others[@]}" 2>/dev/null || true
  others=()
}

# What the last gesture did to the folder; waits up to 8 s for a choice to show.
outcome() {
  local _
  for _ in $(seq 80); do
    [ "$(find "$folder" -maxdepth 1 -name '*.png' | wc -l)" -ge 3 ] && { echo png; return; }
    [ "$(find "$folder" -maxdepth 1 -name '*.jpg' | wc -l)" -lt 3 ] && { echo moved; return; }
    sleep 0.1
  done
  [ "$(find "$folder" -mindepth 1 -maxdepth 1 ! -name '*.jpg' | wc -l)" -gt 0 ] && { echo other; return; }
  echo nothing
}
# Back to the three pictures alone, all selected.
reset_folder() {
  find "$folder" -mindepth 2 -name '*.jpg' -exec mv -t "$folder" {} +
  find "$folder" -mindepth 1 -maxdepth 1 ! -name '*.jpg' -exec rm -rf {} +
  xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
  select_all 3
  pointer_to "$px" "$py"
}

start_build() {
  program=${program_of[$1]}
  xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
  pointer_to "$px" "$py"
  start_program --hidden
  wait_for_log "bridge: main settings_get ok"
  xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
  pointer_to "$px" "$py"
}
stop_build() {
  stop_program || true
  rm -rf "$(dirname "$program_log")"
}

echo "quick gestures through Convert → Image → PNG on Thunar, builds: ${builds[*]}, load $(cut -d' ' -f1-3 /proc/loadavg)"
route=
for condition in $conditions; do
  load_up "$condition"
  for build in "${builds[@]}"; do
    start_build "$build"
    if [ -z "$route" ]; then
      # Where the slices stand, from a wheel held the ordinary way.
      "$look_tool" --holds 1 >/dev/null || true
      route=$(leaf_route "$(wheel_open_payload 1)" Convert Image PNG | awk '{printf "%s,%s ", $1, $2}')
      reset_folder
    fi
    stop=()
    [ "$condition" = late ] && stop=(--stop "$fm_pid" 800)
    declare -A count=([png]=0 [moved]=0 [other]=0 [nothing]=0)
    lines=
    for n in $(seq "$gestures"); do
      # shellcheck disable=SC2086
      line=$("$look_tool" --holds 1 --route 150 $route "${stop[@]}" || true)
      what=$(outcome)
      count[$what]=$((count[$what] + 1))
      lines+="  ${line/gesture 1/gesture $n} did $what"$'\n'
      reset_folder
    done
    printf '%-6s %-8s png %2d  moved %2d  other %2d  nothing %2d  (of %d)\n' "$condition" "$build" \
      "${count[png]}" "${count[moved]}" "${count[other]}" "${count[nothing]}" "$gestures"
    [ -n "${BENCH_VERBOSE:-}" ] && printf '%s' "$lines"
    stop_build
  done
  load_down
done
echo "goal: png or nothing, never another choice, late and busy; quiet, png $gestures of $gestures"
