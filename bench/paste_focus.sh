#!/usr/bin/env bash
# Where gallery pastes land when each comes a while after a wheel choice in Thunar, as in a day
# of use: ROUNDS rounds (default 200), each a choice on Thunar's selection (Actions > Duplicate),
# a wait of SPACING_MIN to SPACING_MAX seconds (default 5 to 20), then the paste target made the
# window in front, Alt+V, the round's text searched for and Enter. The paste target is a small
# window that logs what is pasted into it. Each paste is counted where it landed: the target,
# the file manager (a file pasted into its folder, or its "nothing on the clipboard" dialog), or
# nowhere (the program said it couldn't bring the window back). Goal: all in the target, none in
# the file manager. WM_LAG_MS makes the window manager lag behind the focus, as a busy one does.
# A private Xvfb with openbox, a private bus and home.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${QUILLFERN_BUILD_DIR:-build}")
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" scripts/build.sh >/dev/null
cmake --build "$build" --target quillfern fake_services clip_target >/dev/null
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
clip_target=$build/tests/desktop/clip_target
rounds=${ROUNDS:-200}
spacing_min=${SPACING_MIN:-5}
spacing_max=${SPACING_MAX:-20}
# How far the window manager lags behind the focus when the user goes to the paste target, in
# ms (under 1000; it is held still that long): 0 lets it run as fast as it can.
wm_lag=${WM_LAG_MS:-0}

fm_program=thunar
set -- "${QUILLFERN_PROGRAM:-$build/src/app/quillfern}"
source "$root/tests/desktop/file_manager_lib.sh"

# The window manager is never left held still.
trap 'kill -CONT "$window_manager_pid" 2>/dev/null; cleanup; stop_desktop' EXIT
start_program --hidden
wait_for_log "bridge: main settings_get ok" 120
history=$(dirname "$program_log")/data/com.brambold.app/clipboard/history.json

show_notes 2
folder=$desk/notes-2
"$clip_target" "Editor" >"$desk/editor.log" &
desk_pids+=("$!")
for _ in $(seq 100); do grep -q '^window ' "$desk/editor.log" && break; sleep 0.1; done
editor=$(sed -n 's/^window //p' "$desk/editor.log")
[ -n "$editor" ] || { echo "The paste target showed no window."; exit 1; }

# Thunar's windows other than its folder window: the dialog a text pasted into it brings up.
fm_dialogs() { find_windows --onlyvisible --class thunar | grep -vx "$fm_window" || true; }
notices() { grep -c "couldn't be brought back" "$services_log" || true; }
files_in_folder() { find "$folder" -maxdepth 1 -type f | wc -l; }
in_history() { grep -qF "\"$1\"" "$history" 2>/dev/null; }

landed_target=0 landed_fm=0 landed_nowhere=0 lost=0 choices_failed=0
declare -a delays
for round in $(seq "$rounds"); do
  # The choice, on Thunar's selection, with Thunar in front.
  xdotool windowactivate --sync "$fm_window" 2>/dev/null || true
  sleep 0.3
  notified=$(grep -c "Notify ('Quillfern'" "$services_log" || true)
  before_files=$(files_in_folder)
  choose "$round" go Actions Duplicate
  for _ in $(seq 300); do
    [ "$(grep -c "Notify ('Quillfern'" "$services_log" || true)" -gt "$notified" ] && break
    sleep 0.1
  done
  [ "$(files_in_folder)" -gt "$before_files" ] || choices_failed=$((choices_failed + 1))
  choice_done=$(date +%s%3N)

  # A copy of the round's own, so that the search finds it alone.
  text="round-$round-$RANDOM"
  printf '%s' "$text" | xclip -selection clipboard
  for _ in $(seq 100); do in_history "$text" && break; sleep 0.1; done

  delay=$((spacing_min * 1000 + RANDOM % ((spacing_max - spacing_min) * 1000 + 1)))
  while [ $(($(date +%s%3N) - choice_done)) -lt "$delay" ]; do sleep 0.1; done
  delays+=("$delay")

  # The user goes to the paste target and presses Alt+V as soon as the keys go there, as a
  # user who clicks and types at once: the window manager may not have said so yet.
  was_noticed=$(notices)
  files_before=$(files_in_folder)
  if [ "$wm_lag" -gt 0 ]; then
    # A busy window manager: the focus has moved, and it hasn't heard yet.
    kill -STOP "$window_manager_pid"
    xdotool windowfocus --sync "$editor" 2>/dev/null || true
    xdotool key --clearmodifiers alt+v
    sleep "$(printf '0.%03d' "$wm_lag")"
    kill -CONT "$window_manager_pid"
  else
    xdotool windowactivate "$editor" 2>/dev/null || true
    for _ in $(seq 200); do [ "$(xdotool getwindowfocus 2>/dev/null)" = "$editor" ] && break; sleep 0.01; done
    xdotool key --clearmodifiers alt+v
  fi
  gallery=
  for _ in $(seq 100); do gallery=$(window_of "Quillfern gallery" --onlyvisible); [ -n "$gallery" ] && break; sleep 0.1; done
  sleep 0.5
  xdotool type --delay 30 "$text"
  sleep 0.4
  xdotool key --clearmodifiers Return
  where=lost
  for _ in $(seq 100); do
    if grep -qF "paste: $text" "$desk/editor.log"; then where=target; break; fi
    if [ -n "$(fm_dialogs)" ] || [ "$(files_in_folder)" -gt "$files_before" ]; then where=fm; break; fi
    if [ "$(notices)" -gt "$was_noticed" ]; then where=nowhere; break; fi
    sleep 0.1
  done
  case $where in
    target) landed_target=$((landed_target + 1)) ;;
    fm) landed_fm=$((landed_fm + 1))
        for d in $(fm_dialogs); do xdotool windowclose "$d" 2>/dev/null || xdotool windowkill "$d" 2>/dev/null || true; done ;;
    nowhere) landed_nowhere=$((landed_nowhere + 1)) ;;
    *) lost=$((lost + 1)) ;;
  esac
  echo "round $round: $((delay / 1000)).$(((delay % 1000) / 100)) s after the choice: $where"
  # The gallery, if still up, goes before the next round.
  [ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] || xdotool key --clearmodifiers Escape
done

echo "pastes: $rounds, each ${spacing_min}-${spacing_max} s after a wheel choice in Thunar, window manager lag ${wm_lag} ms"
echo "  in the target: $landed_target"
echo "  in the file manager: $landed_fm"
echo "  nowhere, with the notice: $landed_nowhere"
echo "  not seen anywhere within 10 s: $lost"
echo "  choices that made no file: $choices_failed"
echo "goal: all in the target, none in the file manager"
