# Custom shortcuts on a real desktop: PCManFM shows two pictures, they are selected and the
# shortcut made for Convert → Image → PNG is pressed: the PNGs appear beside them and the run is
# in the recent activity under the choice's name. With nothing selected the user is told so.
# A shortcut for the Home page shows the main window on that page, and one for a note types it
# into the window in front.
source "$(dirname "$0")/file_manager_lib.sh"

folder=$desk/pictures
picture_folder "$folder"

before_start() {
  mkdir -p "$1"
  cat >"$1/shortcuts.json" <<'JSON'
[
  {"id": "png", "keys": "ctrl+alt+KeyJ", "kind": "action", "target": "fmt:png", "label": "Image PNG"},
  {"id": "home", "keys": "ctrl+alt+KeyH", "kind": "open", "target": "quillfern:home", "label": "Open Home"},
  {"id": "note", "keys": "ctrl+alt+KeyN", "kind": "paste", "target": "7", "label": "Type hello"}
]
JSON
  cat >"$1/snippets.json" <<'JSON'
[{"id": 7, "name": "Hello", "text": "Hello {clipboard}!", "kind": "text", "image": null, "path": null, "thumb": null, "size": null}]
JSON
}

start_program --hidden
wait_for_log "bridge: main settings_get ok"
data=$(dirname "$program_log")/data/com.brambold.app

show_folder "$folder"
select_all 2
xdotool key ctrl+alt+j
for _ in $(seq 300); do [ -f "$folder/red.png" ] && [ -f "$folder/blue.png" ] && break; sleep 0.1; done
[ -f "$folder/red.png" ] && [ -f "$folder/blue.png" ] || { echo "No PNGs beside the pictures:"; ls "$folder"; cat "$program_log"; exit 1; }
for _ in $(seq 100); do grep -q PNG "$data/activity.json" 2>/dev/null && break; sleep 0.1; done
python3 - "$data/activity.json" <<'PY' || exit 1
import json, sys
entry = json.load(open(sys.argv[1]))[0]
assert entry["title"] == "Convert → Image → PNG", entry
PY

# Nothing selected, once the file manager has taken the click that cleared its selection.
xdotool mousemove --window "$fm_window" 560 400 click 1
for _ in $(seq 30); do [ -z "$(copied_by_file_manager 2)" ] && break; done
xdotool key ctrl+alt+j
notice='Select files in the file manager first, then press the key for "Image PNG".'
for _ in $(seq 100); do grep -qF "$notice" "$services_log" && break; sleep 0.1; done
grep -qF "$notice" "$services_log" ||
  { echo "No notice for an empty selection:"; service_calls; exit 1; }

[ -z "$(window_of "Quillfern" --onlyvisible)" ] || { echo "The main window showed too early."; exit 1; }
xdotool key ctrl+alt+h
for _ in $(seq 200); do [ -n "$(window_of "Quillfern" --onlyvisible)" ] && break; sleep 0.1; done
[ -n "$(window_of "Quillfern" --onlyvisible)" ] || { echo "The Home shortcut did not show the main window."; exit 1; }
grep -q '^bridge: event main open-tab "home"' "$program_log" || { echo "No open-tab for Home:"; cat "$program_log"; exit 1; }

# A note typed into the window in front: xev's window records the keys it gets, the clipboard
# then holds the note with its fill-in.
echo -n "world" | xclip -selection clipboard
keys_log=$desk/xev.log  # appended to, so it can be emptied while xev writes
stdbuf -oL xev -name "key recorder" -geometry 300x200+400+300 -event keyboard >>"$keys_log" 2>&1 &
desk_pids+=("$!")
recorder=
for _ in $(seq 100); do recorder=$(find_windows --onlyvisible --name "^key recorder$" | head -1 || true); [ -n "$recorder" ] && break; sleep 0.1; done
[ -n "$recorder" ] || { echo "xev showed no window."; exit 1; }
xdotool windowactivate --sync "$recorder"
sleep 0.3
: >"$keys_log"
xdotool key ctrl+alt+n
for _ in $(seq 100); do grep -q "keysym 0x76, v)" "$keys_log" && break; sleep 0.1; done
python3 - "$keys_log" <<'PY' || exit 1
import re, sys
events = re.findall(r"^(KeyPress|KeyRelease) event.*?keysym 0x[0-9a-f]+, (\w+)\)", open(sys.argv[1]).read(), re.S | re.M)
# After the shortcut's own keys: Ctrl down, V down, V up, Ctrl up.
tail = [e for e in events if e[1] in ("Control_L", "v")][-4:]
assert tail == [("KeyPress", "Control_L"), ("KeyPress", "v"), ("KeyRelease", "v"), ("KeyRelease", "Control_L")], events
PY
[ "$(xclip -o -selection clipboard)" = "Hello world!" ] || { echo "The clipboard holds: $(xclip -o -selection clipboard)"; exit 1; }

stop_program
echo "Custom shortcuts ran a choice on PCManFM's selection, opened the Home page and typed a note."
