# A choice's outputs are selected in Nautilus only while a file manager's window is in front:
# Nautilus brings the window it selects in to the front, so a selection asked for after the
# user went on to another window (a choice that ran for seconds) would take the focus from it.
# With the editor in front nothing is asked and the editor keeps the focus; with Nautilus in
# front the new file is selected there.
fm_program=nautilus
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_SHOW_IN_FILE_MANAGER:?}" "${QUILLFERN_CLIP_TARGET:?}"
command -v dbus-monitor >/dev/null || { echo "dbus-monitor is not installed (scripts/install-deps.sh)"; exit 1; }

calls=$desk/calls.log
dbus-monitor --session "type='method_call',interface='org.freedesktop.FileManager1',member='ShowItems'" >"$calls" 2>&1 &
desk_pids+=("$!")
asked() { grep -c 'member=ShowItems' "$calls" || true; }
active() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*' | head -1)"; }

folder=$desk/made
mkdir -p "$folder"
: >"$folder/old.txt"
show_folder "$folder"
start_editor
xdotool windowactivate --sync "$editor"

# The choice's output arrives while the user works in the editor.
: >"$folder/new.txt"
"$QUILLFERN_SHOW_IN_FILE_MANAGER" select "$folder/new.txt"
[ "$(asked)" -eq 0 ] || { echo "Nautilus was asked to select while the editor was in front."; exit 1; }
[ "$(active)" = "$editor" ] || { echo "The editor lost the focus to $(active) (Nautilus is $fm_window)."; exit 1; }

# With Nautilus in front, it is asked.
xdotool windowactivate --sync "$fm_window"
: >"$folder/newer.txt"
"$QUILLFERN_SHOW_IN_FILE_MANAGER" select "$folder/newer.txt" &
selecting=$!
for _ in $(seq 300); do [ "$(asked)" -gt 0 ] && break; sleep 0.1; done
[ "$(asked)" -gt 0 ] || { echo "Nautilus in front was never asked to select the new file."; exit 1; }
signal_own TERM "$selecting"
wait "$selecting" 2>/dev/null || true
echo "The selection waited for Nautilus to be in front and never took the focus from the editor."
