#!/usr/bin/env bash
# A quick gesture as a user makes it, from outside: on a private X server with openbox and Thunar
# showing three selected pictures, the wheel key (Alt+Q) goes down with XTest, the pointer moves
# on through Convert → Image → PNG in 0.15 s and the keys go up at 0.4 s, whatever is shown.
# Each gesture is told by what it did to the folder: "png" (the three PNGs made), "moved" (the
# pictures moved, as Organize does), "other" (anything else made) or "nothing".
#
# Conditions (BENCH_CONDITIONS, default "late held mapped busy quiet starting"):
#   late      Thunar stopped (SIGSTOP) from the key going down for 0.8 s, so that the selection,
#             and with it the wheel, comes after the keys went up
#   held      the program itself stopped (SIGSTOP) from the key going down for 0.2 s, so that it
#             handles the key with the pointer already on its way
#   mapped    the program started anew (--hidden) for each gesture, the key going down 0.15 s
#             after it maps its wheel window (the start-up trace's "mapped wheel"), while its
#             loop may still be busy starting
#   busy      beside 8 busy loops
#   quiet     nothing else running
#   starting  beside 8 busy loops, the program started anew on a clipboard history of
#             BENCH_HISTORY_MB (default 128) MB for each gesture, the way BENCH_STARTS says
#             (default "hidden": --hidden; "default": the main window shown once its page is
#             ready); the gesture is made as soon as the keys answer (the start-up trace's "keys
#             registered"), and a second one START_SECOND (default 13; 0: none) s after it, so
#             that choices made while the stores load and after both count. The gesture is
#             START_GESTURE: "hold" (default), where the keys stay down until the wheel is on the
#             screen and the pointer then stays START_DWELL (default 200) ms in each of Convert,
#             Image and PNG, the keys going up on PNG; or "quick", as above. Each is told with
#             the time from the keys going up, or from the file manager's answer (the trace's
#             "wheel selection read") where that came later, to the last of the three PNGs
#             written whole, and with when the stores had loaded (the trace's "stores loaded").
#             "told" is the program saying that nothing ran as it couldn't tell the pointer's
#             way; any other outcome is a choice lost.
# GESTURES (default 10) each. Goals: late, held, mapped and busy, "png" or "nothing", never
# another choice; quiet, "png" 10 of 10; starting, every choice's PNGs within 2 s, none lost.
#
# Environment: as bench/wheel_lib.sh says (QUILLFERN_BUILD_DIR, BASELINE_BUILD_DIR or
# BASELINE_COMMIT: both builds are told, taking turns); GESTURES; BENCH_CONDITIONS; BENCH_STARTS,
# BENCH_HISTORY_MB, START_SECOND, START_GESTURE, START_DWELL, BENCH_CHOICE_WAIT (how long a
# choice may take before it counts as lost, default 90 s); BENCH_VERBOSE (each gesture's line).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
gestures=${GESTURES:-10}
conditions=${BENCH_CONDITIONS:-late held mapped busy quiet starting}
start_kinds=${BENCH_STARTS:-hidden}
second=${START_SECOND:-13}
start_gesture=${START_GESTURE:-hold}
dwell=${START_DWELL:-200}
choice_wait=${BENCH_CHOICE_WAIT:-90}

source "$repo/bench/wheel_lib.sh"
trap 'signal_own CONT "${fm_pid:-}" 2>/dev/null || true; signal_own TERM "${others[@]}"; cleanup; stop_desktop' EXIT

show_pictures 3
folder=$desk/pictures-3
fm_pid=$(xdotool getwindowpid "$fm_window")
# Over the file list's empty part, far enough from the screen's edges for the outer ring.
place_pointer 300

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

# Where the slices stand, from a wheel held the ordinary way: the points to pass through, as
# the look tool takes them.
find_route() {
  start_build current hidden
  wait_for_main_page
  "$look_tool" --holds 1 >/dev/null || true
  route=$(leaf_route "$(wheel_open_payload 1)" Convert Image PNG | awk '{printf "%s,%s ", $1, $2}')
  stop_build current
  reset_folder
}

# The quick gestures of the late, busy and quiet conditions, GESTURES in a row after a start.
run_gestures() {
  local condition=$1 build n line what lines
  for build in "${builds[@]}"; do
    start_build "$build" hidden
    wait_for_main_page
    stop=()
    [ "$condition" = late ] && stop=(--stop "$fm_pid" 800)
    [ "$condition" = held ] && stop=(--stop "$program_pid" 200)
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
    stop_build "$build"
  done
}

# The quick gestures of the mapped condition: each right after a hidden start maps its wheel.
run_mapped() {
  local build n line what lines
  for build in "${builds[@]}"; do
    declare -A count=([png]=0 [moved]=0 [other]=0 [nothing]=0)
    lines=
    for n in $(seq "$gestures"); do
      start_build "$build" hidden
      wait_for_trace "mapped wheel"
      sleep 0.15
      # shellcheck disable=SC2086
      line=$("$look_tool" --holds 1 --route 150 $route || true)
      what=$(outcome)
      count[$what]=$((count[$what] + 1))
      lines+="  ${line/gesture 1/gesture $n} did $what"$'\n'
      stop_build "$build"
      reset_folder
    done
    printf '%-6s %-8s png %2d  moved %2d  other %2d  nothing %2d  (of %d)\n' mapped "$build" \
      "${count[png]}" "${count[moved]}" "${count[other]}" "${count[nothing]}" "$gestures"
    if [ -n "${BENCH_VERBOSE:-}" ]; then printf '%s' "$lines"; fi
  done
}

# The three PNGs, each whole (ending in its IEND chunk): when the last of them was written, in ms
# since 1970; false while any is missing or half written.
pngs_written() {
  local f
  set -- "$folder"/*.png
  [ "$#" -ge 3 ] && [ -e "$1" ] || return 1
  for f; do [ "$(tail -c 8 "$f" | od -An -tx1 | tr -d ' \n')" = 49454e44ae426082 ] || return 1; done
  find "$folder" -maxdepth 1 -name '*.png' -printf '%T@\n' | sort -n | tail -1 | awk '{printf "%.0f", $1 * 1000}'
}
notices() { grep -c "Notify" "$services_log" || true; }
# What a gesture made during a start did, once it shows or BENCH_CHOICE_WAIT s have passed: "png
# MS" (MS when the last PNG was written whole), "told" (the notice that nothing ran), "moved",
# "other" or "nothing". $1: the notices given before it.
start_outcome() {
  local before=$1 until=$((SECONDS + choice_wait)) written
  while [ "$SECONDS" -lt "$until" ]; do
    written=$(pngs_written) && { echo "png $written"; return; }
    [ "$(find "$folder" -maxdepth 1 -name '*.jpg' | wc -l)" -lt 3 ] && { echo moved; return; }
    grep "Notify" "$services_log" | tail -n +$((before + 1)) | grep -q "couldn't tell which choice" &&
      { echo told; return; }
    sleep 0.05
  done
  [ "$(find "$folder" -mindepth 1 -maxdepth 1 ! -name '*.jpg' | wc -l)" -gt 0 ] && { echo other; return; }
  echo nothing
}
# How long after $1 $2 came (both ms since 1970; before it, negative), or "-" when it didn't.
since() { if [ -z "$2" ]; then echo -; elif [ "$2" -ge "$1" ]; then echo "+$(($2 - $1))"; else echo "$(($2 - $1))"; fi; }
# The first time STEP was traced at or after $2 (ms since 1970), or nothing.
traced() { awk -v at="$2" -v step=" $1" '$1 >= at && substr($0, length($1) + 1) == step { print $1; exit }' "$trace"; }

# One start of build $1 the way $2 says, a gesture as soon as its keys answer and another
# $second s later; a record a gesture into $records, "BUILD KIND OUTCOME MS" (MS from the keys
# going up, or the file manager's answer where that came later, to the PNGs; - when none), and a
# line a gesture told, its times in ms.
start_and_choose() {
  local build=$1 kind=$2 nth=$3 k line released shown at what made from took stores begun wait_ms before
  # shellcheck disable=SC2206
  local tool=(--holds 1 --route 150 $route)
  [ "$start_gesture" = hold ] && tool+=(--dwell "$dwell")
  start_build "$build" "$kind"
  wait_for_trace "keys registered"
  begun=$(traced "process started" 0)
  for k in 1 2; do
    [ "$k" = 1 ] || [ "$second" -gt 0 ] || break
    before=$(notices)
    line=$("$look_tool" "${tool[@]}" || true)
    read -r _ _ _ released _ shown _ at <<<"${line:-x x x 0 x never x 0}"
    what=$(start_outcome "$before")
    # The plan comes with the file manager's answer: a choice can't run before it.
    from=$((at + released))
    made=$(traced "wheel selection read" "$at")
    [ -n "$made" ] && [ "$made" -gt "$from" ] && from=$made
    took=-
    [ "${what%% *}" = png ] && took=$((${what#png } - from))
    stores=$(traced "stores loaded" 0)
    echo "$build $kind ${what%% *} $took" >>"$records"
    printf '  %-8s %-7s start %2d gesture %d: %-7s %6s ms | key at +%s from the start; from the key: wheel shown %s, answer %s, keys up +%s, stores loaded %s\n' \
      "$build" "$kind" "$nth" "$k" "${what%% *}" "$took" "$((at - begun))" "$([ "$shown" = never ] && echo never || echo "+$shown")" "$(since "$at" "$made")" \
      "$released" "$(since "$at" "$stores")"
    [ "${what%% *}" = png ] || grep "Notify" "$services_log" | tail -n +$((before + 1)) | sed 's/^/    said: /'
    reset_folder
    # The second gesture comes $second s after the first.
    if [ "$k" = 1 ]; then
      wait_ms=$((at + second * 1000 - $(date +%s%3N)))
      [ "$wait_ms" -le 0 ] || sleep "$((wait_ms / 1000)).$(printf %03d $((wait_ms % 1000)))"
    fi
  done
  stop_build "$build"
}

run_starting() {
  local n build kind
  records=$desk/records
  : >"$records"
  make_history "${BENCH_HISTORY_MB:-128}"
  for n in $(seq "$gestures"); do
    for kind in $start_kinds; do
      for build in "${builds[@]}"; do start_and_choose "$build" "$kind" "$n"; done
    done
  done
  history=
  for kind in $start_kinds; do
    for build in "${builds[@]}"; do
      # Each one's outcome and time, the times in order first.
      awk -v b="$build" -v k="$kind" '$1 == b && $2 == k { print ($4 == "-" ? "z" : $4), $3 }' "$records" |
        sort -n | awk -v b="$build" -v k="$kind" '
          { n++; count[$2]++; if ($1 != "z") { t[++m] = $1; if ($1 <= 2000) within++ } }
          END {
            printf "starting %-7s %-8s png within 2 s %d of %d (png %d, told %d, moved %d, other %d, nothing %d); to the PNGs, ms: median %s, max %s\n",
              k, b, within, n, count["png"], count["told"], count["moved"], count["other"], count["nothing"],
              m ? t[int((m + 1) / 2)] : "-", m ? t[m] : "-"
          }'
    done
  done
}

echo "gestures through Convert → Image → PNG on Thunar, builds: ${builds[*]}, load $(cut -d' ' -f1-3 /proc/loadavg)"
route=
find_route
for condition in $conditions; do
  if [ "$condition" = starting ]; then
    load_up busy
    run_starting
  elif [ "$condition" = mapped ]; then
    run_mapped
  else
    load_up "$condition"
    run_gestures "$condition"
  fi
  others_down
done
echo "goals: late, held, mapped and busy, png or nothing, never another choice; quiet, png $gestures of $gestures; starting, every choice's PNGs within 2 s, none lost"
