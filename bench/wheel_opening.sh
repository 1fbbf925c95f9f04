#!/usr/bin/env bash
# The wheel's opening as a user sees it, on a private X server with openbox and Thunar showing
# two selected notes: the wheel key (Alt+Q) is held with XTest, and the time is taken from the
# key going down until the wheel window is mapped around the pointer (X events) and until the
# screen there shows the first ring's coloured slices (read back from the screen). The keys go up
# with the pointer where it was, in the wheel's dead zone, so nothing runs. The program runs on a
# clipboard history of BENCH_HISTORY_MB (default 107) MB, with its start-up trace: where it
# writes the wheel's steps ("wheel key", "wheel selection read", "wheel plan", "wheel told",
# "wheel on screen", "wheel drawn"), each time is broken into them; an older build writes none,
# and only what is seen from outside is told.
#
# Cases, each without a compositor and under picom (xrender), quiet and beside 8 busy loops:
#   starts   the key held as soon as the program answers it (its keys registered), once in each of
#            STARTS (default 10) starts, hidden (--hidden) and the default way (its main window
#            shown once its page is ready). Goal, started the default way: the slices within 1 s
#            of the key, 10 of 10.
#   series   HOLDS (default 50) holds in a row after a hidden start. Goals: quiet, median ≤ 150 ms
#            from the key to the slices (or ≤ 50 ms after the file manager's answer, where that
#            alone takes longer), none over 400 ms; beside the busy loops, median ≤ 300 ms, none
#            over 700 ms, and never slower than the baseline.
#   gesture  GESTURES (default 10) quick holds beside the busy loops only: the pointer goes into
#            Actions and on to Duplicate in the outer ring, and the keys go up 0.4 s after they
#            went down. Goal: a copy of the notes made each time, 10 of 10.
# With a baseline build, each case runs on both, taking turns, and both are told with their
# ratio (the program's over the baseline's).
#
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build's program,
# timed with this build's tools; default its quillfern); BASELINE_BUILD_DIR (a build folder of the
# baseline), or BASELINE_COMMIT (a commit: its worktree is made in the build folder, in
# baseline-COMMIT, and built there the first time); BENCH_CASES (default "starts
# series gesture"), BENCH_STARTS (default "hidden default"), BENCH_LOADS (default "quiet busy"),
# BENCH_COMPOSITORS (default "none picom"), STARTS, HOLDS, GESTURES, BENCH_HISTORY_MB,
# BENCH_RESULTS (a folder to keep each hold's line in; those of an earlier run go).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cases=${BENCH_CASES:-starts series gesture}
start_kinds=${BENCH_STARTS:-hidden default}
loads=${BENCH_LOADS:-quiet busy}
compositors=${BENCH_COMPOSITORS:-none picom}
starts=${STARTS:-10}
holds=${HOLDS:-50}
gestures=${GESTURES:-10}
megabytes=${BENCH_HISTORY_MB:-107}
[[ " $compositors " == *" picom "* ]] && ! command -v picom >/dev/null &&
  { echo "picom is not installed (scripts/install-deps.sh --tests)"; exit 1; }

source "$repo/bench/wheel_lib.sh"
figures=$repo/bench/wheel_opening_figures.py
make_history "$megabytes"
results=${BENCH_RESULTS:-$desk/results}
mkdir -p "$results"
rm -f "$results"/starts-* "$results"/series-* "$results"/gesture-*

show_notes 2
notes=$desk/notes-2
# Over the file list's empty part, far enough from the screen's edges for the first ring.
place_pointer 130

compositor_up() {
  [ "$1" = picom ] || return 0
  picom --backend xrender --config /dev/null >>"$desk/picom.log" 2>&1 &
  others+=("$!")
  # Composited once it owns the compositing manager's selection (it names a window of its own).
  for _ in $(seq 200); do xwininfo -root -tree 2>/dev/null | grep -q '"picom"' && return 0; sleep 0.05; done
  sleep 1
}

run_starts() {
  local kind=$1 label=$2 n build
  for n in $(seq "$starts"); do
    for build in "${builds[@]}"; do
      start_build "$build" "$kind"
      wait_for_trace "keys registered"
      "$look_tool" --holds 1 --trace "$trace" >>"$results/$label.$build" || true
      stop_build "$build"
    done
  done
}

run_series() {
  local label=$1 build
  for build in "${builds[@]}"; do
    start_build "$build" hidden
    wait_for_main_page
    "$look_tool" --holds "$holds" --trace "$trace" >"$results/$label.$build" || true
    stop_build "$build"
  done
}

# Quick holds over Actions → Duplicate; each line is told whether a copy was made.
run_gestures() {
  local label=$1 build route inner outer n copies made
  for build in "${builds[@]}"; do
    start_build "$build" hidden
    wait_for_main_page
    # Where the slices stand, from a wheel held the ordinary way.
    "$look_tool" --holds 1 >/dev/null || true
    route=$(leaf_route "$(wheel_open_payload 1)" Actions Duplicate)
    inner=$(sed -n 1p <<<"$route" | cut -d' ' -f1-2)
    outer=$(sed -n 2p <<<"$route" | cut -d' ' -f1-2)
    for n in $(seq "$gestures"); do
      copies=$(find "$notes" -name '* (copy*' | wc -l)
      line=$("$look_tool" --holds 1 --gesture $inner $outer || true)
      [ -n "$line" ] || line="gesture 1 released never shown never"
      # A choice that runs copies both notes within seconds, even on a busy machine.
      made=no
      for _ in $(seq 100); do
        [ "$(find "$notes" -name '* (copy*' | wc -l)" -gt "$copies" ] && { made=yes; break; }
        sleep 0.1
      done
      echo "${line/gesture 1/gesture $n} ran $made" >>"$results/$label.$build"
    done
    stop_build "$build"
  done
}

echo "wheel opening on Thunar, history $(du -sh "$history" | cut -f1), builds: ${builds[*]}$([ -n "$baseline" ] && echo " (baseline $baseline)"), load $(cut -d' ' -f1-3 /proc/loadavg)"
for compositor in $compositors; do
  for load in $loads; do
    for case_name in $cases; do
      [ "$case_name" = gesture ] && [ "$load" != busy ] && continue
      compositor_up "$compositor"
      load_up "$load"
      where="$load, $([ "$compositor" = none ] && echo "no compositor" || echo "$compositor")"
      case $case_name in
        starts)
          for kind in $start_kinds; do
            run_starts "$kind" "starts-$kind-$load-$compositor"
            python3 "$figures" start "$kind start, $where" "$results/starts-$kind-$load-$compositor".*
          done ;;
        series)
          run_series "series-$load-$compositor"
          python3 "$figures" series-$load "$holds holds after a start, $where" "$results/series-$load-$compositor".* ;;
        gesture)
          run_gestures "gesture-$compositor"
          python3 "$figures" gesture "quick gestures, $where" "$results/gesture-$compositor".* ;;
        *) echo "no case \"$case_name\""; exit 1 ;;
      esac
      others_down
    done
  done
done
