# Shared by the wheel benchmarks that hold the wheel key on a desktop of their own
# (wheel_opening.sh, wheel_gesture.sh): the builds to time, a private X server with openbox and
# Thunar, busy loops beside, a large clipboard history for each start, and the program's start-up
# trace. Source it with $repo set to the checkout; the builds come from QUILLFERN_BUILD_DIR
# (default build), QUILLFERN_PROGRAM (another build's program, timed with this build's tools),
# and BASELINE_BUILD_DIR (a build folder of the baseline) or BASELINE_COMMIT (a commit: its
# worktree is made in the build folder, in baseline-COMMIT, and built there the first time).
# It sets $builds (current, then baseline when there is one) and $program_of, $look_tool, $desk
# and the desktop's helpers (tests/desktop/file_manager_lib.sh).
#
#   load_up quiet|busy      starts 8 busy loops for "busy", into $others
#   others_down             ends what was started into $others
#   make_history MB         writes a history of MB megabytes into $desk; $history names it
#   start_build BUILD hidden|default  starts BUILD's program with Thunar in front and the pointer
#                           at $px $py, given $history if set; its start-up trace in $trace
#   stop_build [BUILD]      ends it, and its folders with their copy of the history; its trace
#                           is kept in BENCH_TRACES (a folder) if set, named by the time and BUILD
#   wait_for_trace STEP     waits for STEP in the start-up trace (five minutes at most)
#   wait_for_main_page      waits until the main page has answered, Thunar again in front
#   place_pointer MARGIN    sets $px $py over the file list's empty part, MARGIN px from the edges
build=$(cd "$repo" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")

[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$repo/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern wheel_first_look fake_services >/dev/null
baseline=${BASELINE_BUILD_DIR:-}
if [ -z "$baseline" ] && [ -n "${BASELINE_COMMIT:-}" ]; then
  tree=$build/baseline-$BASELINE_COMMIT
  [ -d "$tree" ] || git -C "$repo" worktree add --detach "$tree" "$BASELINE_COMMIT" >/dev/null
  baseline=$tree/build
  [ -f "$baseline/build.ninja" ] || (cd "$tree" && QUILLFERN_BUILD_TARGET=quillfern scripts/build.sh >/dev/null)
fi
builds=(current)
declare -A program_of=([current]=${QUILLFERN_PROGRAM:-$build/src/app/quillfern})
if [ -n "$baseline" ]; then
  baseline=$(realpath -m "$baseline")
  # A baseline is a fixed commit: built once, and never configured again here.
  [ -x "$baseline/src/app/quillfern" ] || cmake --build "$baseline" --target quillfern >/dev/null
  builds+=(baseline)
  program_of[baseline]=$baseline/src/app/quillfern
fi
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
look_tool=$build/tests/desktop/wheel_first_look

fm_program=thunar
set -- "${program_of[current]}"
source "$repo/tests/desktop/file_manager_lib.sh"
others=()
trap 'signal_own TERM "${others[@]}"; cleanup; stop_desktop' EXIT

load_up() {
  local n
  for n in $(seq "$([ "$1" = busy ] && echo 8 || echo 0)"); do
    yes >/dev/null &
    others+=("$!")
  done
}
others_down() {
  [ "${#others[@]}" -gt 0 ] || return 0
  signal_own TERM "${others[@]}"
  wait "${others[@]}" 2>/dev/null || true
  others=()
}

history=
make_history() {
  history=$desk/history-$1
  [ -d "$history" ] || python3 "$repo/bench/startup_gallery_history.py" "$history" "$1"
}
# start_program calls it with the program's data folder.
before_start() {
  mkdir -p "$1"
  [ -n "$history" ] || return 0
  cp -r "$history" "$1/clipboard"
  echo '{"historyLimit": 5000}' >"$1/settings.json"
}

place_pointer() {
  eval "$(xdotool getwindowgeometry --shell "$fm_window")"
  px=$((X + WIDTH * 2 / 3)) py=$((Y + HEIGHT * 2 / 3))
  [ "$px" -ge "$1" ] && [ "$py" -ge "$1" ] || { px=400 py=400; }
}

start_build() {
  program=${program_of[$1]}
  trace=$desk/trace.$RANDOM
  : >"$trace"
  xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
  pointer_to "$px" "$py"
  if [ "$2" = hidden ]; then
    QUILLFERN_STARTUP_TRACE=$trace start_program --hidden
  else
    QUILLFERN_STARTUP_TRACE=$trace start_program
  fi
}
stop_build() {
  stop_program || true
  [ -z "${BENCH_TRACES:-}" ] || { mkdir -p "$BENCH_TRACES" && cp "$trace" "$BENCH_TRACES/trace-$(date +%T).${1:-}"; }
  rm -rf "$(dirname "$program_log")" "$trace"
}
wait_for_trace() {
  local until=$((SECONDS + 300))
  until grep -q " $1\$" "$trace" 2>/dev/null; do
    [ "$SECONDS" -lt "$until" ] && kill -0 "$program_pid" 2>/dev/null ||
      { echo "No \"$1\" in the start-up trace:"; cat "$trace" "$program_log"; exit 1; }
    sleep 0.005
  done
}
wait_for_main_page() {
  wait_for_log "bridge: main settings_get ok"
  xdotool windowactivate --sync "$fm_window" >/dev/null 2>&1 || true
  pointer_to "$px" "$py"
}
