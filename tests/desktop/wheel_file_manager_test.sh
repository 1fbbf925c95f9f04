# The wheel on a real file manager. PCManFM, under a window manager, shows a folder of
# pictures; they are selected, the wheel key is held, the pointer goes out to Convert → Image →
# PNG and the key is let go: the PNGs appear beside the pictures, the run is in the recent
# activity, no window opens (PCManFM can't select them in its own), the clipboard holds what it
# held before and the held key typed nothing into the file manager. With nothing selected the user is told so. A drag
# out of the file manager with Ctrl pressed opens the wheel of the dragged file, and the drop on a
# leaf runs it on that file.
source "$(dirname "$0")/file_manager_lib.sh"

folder=$desk/pictures
picture_folder "$folder"

show_folder "$folder"
select_all_before_start 2
start_program --hidden
wait_for_log "bridge: main settings_get ok"
data=$(dirname "$program_log")/data/com.brambold.app

windows=$(fm_windows)
echo -n "kept on the clipboard" | xclip -selection clipboard
# xclip takes the clipboard from the background.
for _ in $(seq 100); do [ "$(xclip -o -selection clipboard 2>/dev/null)" = "kept on the clipboard" ] && break; sleep 0.05; done

# Hold the key with the pointer at a known place: the wheel opens there.
pointer_to 700 420
xdotool keydown alt+q
payload=$(wheel_open_payload 1)
grep -q '"title":"2 images"' <<<"$payload" || { echo "Not the pictures' wheel: $payload"; exit 1; }
follow_route "$payload" Convert Image PNG
xdotool keyup alt+q

for _ in $(seq 300); do [ -f "$folder/red.png" ] && [ -f "$folder/blue.png" ] && break; sleep 0.1; done
[ -f "$folder/red.png" ] && [ -f "$folder/blue.png" ] || { echo "No PNGs beside the pictures:"; ls "$folder"; cat "$program_log"; exit 1; }
# A file manager that can't tell which folders its windows show would answer with a new window:
# it is not asked, and no folder is opened either.
sleep 2
! grep -q "ShowItems" "$services_log" || { echo "The file manager was asked to show the PNGs:"; service_calls; exit 1; }
[ "$(fm_windows)" -eq "$windows" ] || { echo "A choice opened a window: $(fm_windows) now, $windows before."; exit 1; }
python3 - "$data/activity.json" "$folder" <<'EOF' || exit 1
import json, sys
entries = json.load(open(sys.argv[1]))
e = entries[0]
assert e["title"] == "Convert → Image → PNG", e
assert sorted(e["files"]) == sorted([sys.argv[2] + "/red.png", sys.argv[2] + "/blue.png"]), e
EOF
grep -q "Notify ('Quillfern'" "$services_log" || { echo "No notification of the result:"; service_calls; exit 1; }
[ "$(xclip -o -selection clipboard)" = "kept on the clipboard" ] ||
  { echo "The clipboard lost what it held: $(xclip -o -selection clipboard)"; exit 1; }
# The held Q typed nothing into the file manager: a "q" would have started a search there and
# changed the selection, a Ctrl+Q would have closed it.
# A reading can miss on a busy machine (the copy not yet made); a changed selection stays changed.
xdotool windowactivate --sync "$fm_window"
for _ in $(seq 10); do
  selected=$(copied_by_file_manager | sort | tr '\n' ' ')
  [ "$selected" = "$folder/blue.jpg $folder/red.jpg " ] && break
done
[ "$selected" = "$folder/blue.jpg $folder/red.jpg " ] || { echo "The file manager's selection changed: $selected"; exit 1; }

# Nothing selected: a click on the empty part of the folder view, then the key.
xdotool mousemove --window "$fm_window" 560 400 click 1
sleep 0.3
notices=$(grep -c "Notify" "$services_log" || true)
xdotool keydown alt+q
for _ in $(seq 100); do [ "$(grep -c "Notify" "$services_log")" -gt "$notices" ] && break; sleep 0.1; done
xdotool keyup alt+q
grep -q "Select some files in the file manager first, then hold Alt+Q." "$services_log" ||
  { echo "No notice for an empty selection:"; service_calls; exit 1; }
[ "$(grep -c '^bridge: event wheel wheel-open ' "$program_log")" -eq 1 ] || { echo "A wheel opened for nothing."; exit 1; }

# A drag with Ctrl out of the file manager: the first icon (blue.jpg) alone, dragged.
rm -f "$folder/red.png" "$folder/blue.png"
sleep 1
xdotool key Home
sleep 0.3
read -r x y < <(xdotool getwindowgeometry "$fm_window" | sed -n 's/ *Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
ix=205 iy=77  # the first icon of the view, right of the side pane
xdotool mousemove $((x + ix)) $((y + iy)) mousedown 1
for step in 1 2 3 4 5 6; do xdotool mousemove $((x + ix + 6 * step)) $((y + iy + 6 * step)); sleep 0.05; done
xdotool keydown ctrl
payload=$(wheel_open_payload 2)
# The wheel of what is being dragged, read from the drag itself.
grep -q '"title":"1 image"' <<<"$payload" || { echo "Not the dragged picture's wheel: $payload"; exit 1; }
# Centred on the pointer although it reaches past the screen's edge: no window manager may
# push it back on screen, away from the pointer the hover is measured from.
# It comes there once its page has drawn this wheel, which it does off the screen.
cx=$((x + ix + 36)) cy=$((y + iy + 36))
for _ in $(seq 100); do
  at=$(xwininfo -name "Quillfern wheel" | sed -n 's/ *Absolute upper-left [XY]: *//p' | tr '\n' ' ')
  [ "$at" = "$((cx - 320)) $((cy - 320)) " ] && break
  sleep 0.1
done
[ "$at" = "$((cx - 320)) $((cy - 320)) " ] || { echo "The wheel stands at $at, not around the pointer at $cx,$cy."; exit 1; }
# The drop on Convert → Image → PNG runs it on the dropped file alone.
while read -r dx dy; do
  for step in 1 2 3 4; do
    xdotool mousemove $((cx + dx * step / 4)) $((cy + dy * step / 4))
    sleep 0.05
  done
  cx=$((cx + dx)) cy=$((cy + dy))
  sleep 0.2
done < <(leaf_route "$payload" Convert Image PNG | awk 'NR == 1 { px = 0; py = 0 } { print $1 - px, $2 - py; px = $1; py = $2 }')
xdotool mouseup 1
xdotool keyup ctrl
for _ in $(seq 300); do [ -f "$folder/blue.png" ] && break; sleep 0.1; done
[ -f "$folder/blue.png" ] && [ ! -e "$folder/red.png" ] ||
  { echo "The drop on PNG did not convert the dragged picture alone:"; ls "$folder"; cat "$program_log"; exit 1; }

stop_program
echo "The wheel key and the Ctrl-drag worked on PCManFM's selection."
