# A gallery paste right after a wheel choice in Thunar goes into the window the user went to,
# not back into Thunar. After the choice the user clicks into an editor and presses Alt+V at
# once, while the window manager, busy, hasn't yet said that the editor is the active window
# (it is held still here): the keys already go to the editor, so the gallery pastes there, and
# Thunar is neither brought back nor typed into.
fm_program=thunar
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_CLIP_TARGET:?}"

start_program --hidden
wait_for_log "bridge: main settings_get ok"
history=$(dirname "$program_log")/data/com.brambold.app/clipboard/history.json

show_notes 2
start_editor

xdotool windowactivate --sync "$fm_window"
choose 1 go Actions Duplicate
wait_for_copies "$desk/notes-2" 2
printf '%s' "pasted after a choice" | xclip -selection clipboard
for _ in $(seq 200); do grep -qF '"pasted after a choice"' "$history" 2>/dev/null && break; sleep 0.1; done
grep -qF '"pasted after a choice"' "$history" || { echo "The copy was not recorded."; exit 1; }
[ "$(printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*')")" = "$fm_window" ] ||
  { echo "Thunar was not the active window after the choice."; exit 1; }

thunar_windows() { { find_windows --onlyvisible --class thunar || true; } | wc -l; }
windows_before=$(thunar_windows)
kill -STOP "$window_manager_pid"
trap 'kill -CONT "$window_manager_pid" 2>/dev/null; cleanup; stop_desktop' EXIT
xdotool windowfocus --sync "$editor"
opened=$(grep -c "bridge: event gallery gallery-open" "$program_log" || true)
lists=$(grep -c "bridge: gallery clip_list ok" "$program_log" || true)
xdotool key --clearmodifiers alt+v
for _ in $(seq 300); do
  [ "$(grep -c "bridge: event gallery gallery-open" "$program_log" || true)" -gt "$opened" ] && break
  sleep 0.1
done
kill -CONT "$window_manager_pid"
gallery=
for _ in $(seq 300); do gallery=$(window_of "Quillfern gallery" --onlyvisible); [ -n "$gallery" ] && break; sleep 0.1; done
[ -n "$gallery" ] || { echo "Alt+V showed no gallery."; exit 1; }
for _ in $(seq 100); do
  [ "$(printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*')")" = "$gallery" ] && break
  sleep 0.1
done
# Shown, the page reads its list again.
for _ in $(seq 200); do
  [ "$(grep -c "bridge: gallery clip_list ok" "$program_log" || true)" -gt "$lists" ] && break
  sleep 0.1
done
xdotool type --delay 30 "after a choice"
sleep 0.5
xdotool key --clearmodifiers Return
for _ in $(seq 150); do
  grep -q "paste: " "$desk/editor.log" && break
  [ "$(thunar_windows)" -gt "$windows_before" ] && break
  sleep 0.1
done
grep -q "paste: pasted after a choice" "$desk/editor.log" || {
  echo "The paste didn't reach the editor; Thunar has $(thunar_windows) windows (had $windows_before):"
  cat "$desk/editor.log"; exit 1; }
[ "$(thunar_windows)" -eq "$windows_before" ] || { echo "Thunar got a paste (a dialog opened)."; exit 1; }
stop_program
echo "The paste after a choice in Thunar went into the editor."
