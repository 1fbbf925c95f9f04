# The wheel key in PCManFM, and the user goes on to an editor before the wheel has asked the
# file manager for its selection: the program that holds the clipboard holds its answer to the
# wheel's saving of it until the editor has the focus, every time. The Ctrl+C that copies the
# file manager's selection is for the file manager alone: none reaches the editor, the clipboard
# keeps what it held, and the user is told nothing was selected. Back in the file manager, with
# the window manager (held still) not yet saying so, the Ctrl+C waits for it and copies there.
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_CLIP_TARGET:?}"

folder=$desk/pictures
picture_folder "$folder"

start_program --hidden
wait_for_log "bridge: main settings_get ok"
start_editor
show_folder "$folder"
xdotool key ctrl+a
sleep 0.3

notices() { grep -c "Notify" "$services_log" || true; }

for round in 1 2; do
  held="held in round $round" held_log=$desk/held-$round.log
  # The holder signals this stand-in when it holds its answer; the test releases it.
  sleep 600 &
  stand_in=$!
  desk_pids+=("$stand_in")
  "$QUILLFERN_CLIP_TARGET" --copy "$held" --hold "$stand_in" >"$held_log" 2>&1 &
  holder=$!
  desk_pids+=("$holder")
  for _ in $(seq 200); do [ "$(clipboard_text)" = "$held" ] && break; sleep 0.05; done
  [ "$(clipboard_text)" = "$held" ] || { echo "Round $round: the holder has no clipboard."; exit 1; }
  kill -USR1 "$holder"
  wait_for_line "$held_log" armed

  xdotool windowactivate --sync "$fm_window"
  for _ in $(seq 200); do [ "$(xdotool getwindowfocus)" = "$fm_window" ] && break; sleep 0.02; done
  keys_before=$(grep -c "^press " "$desk/editor.log" || true)
  noticed=$(notices)
  xdotool mousemove 700 420
  xdotool keydown alt+q
  # The wheel is saving the clipboard: the user is in the editor before it goes on.
  wait_for_line "$held_log" held
  xdotool windowactivate --sync "$editor"
  for _ in $(seq 200); do [ "$(xdotool getwindowfocus)" = "$editor" ] && break; sleep 0.02; done
  [ "$(xdotool getwindowfocus)" = "$editor" ] || { echo "Round $round: the editor never got the focus."; exit 1; }
  kill -USR2 "$holder"

  for _ in $(seq 400); do [ "$(notices)" -gt "$noticed" ] && break; sleep 0.05; done
  xdotool keyup alt+q
  grep "Notify" "$services_log" | sed -n "$((noticed + 1))p" | grep -q "Select some files in the file manager first" ||
    { echo "Round $round: the user wasn't told:"; service_calls; exit 1; }
  # Only the release of Alt, held since before the wheel key, may have reached the editor.
  [ "$(grep -c "^press " "$desk/editor.log" || true)" -eq "$keys_before" ] ||
    { echo "Round $round: keys went into the editor:"; cat "$desk/editor.log"; exit 1; }
  [ "$(clipboard_text)" = "$held" ] ||
    { echo "Round $round: the clipboard holds \"$(clipboard_text)\", not \"$held\"."; exit 1; }
done

# The user clicks back into the file manager and holds the wheel key at once: the keys go there,
# while the window manager, busy, still names the editor as the active window.
xdotool windowactivate --sync "$editor"
trap 'kill -CONT "$window_manager_pid" 2>/dev/null; cleanup; stop_desktop' EXIT
kill -STOP "$window_manager_pid"
xdotool windowfocus --sync "$fm_window"
keys_before=$(grep -c "^press " "$desk/editor.log" || true)
xdotool mousemove 700 420
xdotool keydown alt+q
wait_for_log "waiting for the window manager to name the file manager's window" 30
kill -CONT "$window_manager_pid"
payload=$(wheel_open_payload 1)
xdotool keyup alt+q
grep -q '"title":"2 images"' <<<"$payload" || { echo "Not the file manager's pictures' wheel: $payload"; exit 1; }
[ "$(grep -c "^press " "$desk/editor.log" || true)" -eq "$keys_before" ] ||
  { echo "Keys went into the editor:"; cat "$desk/editor.log"; exit 1; }

stop_program
echo "The wheel's Ctrl+C went only into the file manager, never into the editor the user had gone on to."
