# The paste stack as a person uses it: three recent copies stacked in the gallery (Ctrl+S on
# each, Ctrl+Enter), then Alt+Shift+V held 100-200 ms and let go, over Mousepad, once for each:
# each copy is pasted into Mousepad in turn, and the notice says the stack is finished. The
# person's own V is still down when the program handles the key.
more_tools="mousepad xclip"
source "$(dirname "$0")/own_desktop.sh"
: "${QUILLFERN_FAKE_SERVICES:?}"
export GSETTINGS_BACKEND=memory

notices=$root/notices.log
"$QUILLFERN_FAKE_SERVICES" --notifications-only >"$notices" 2>&1 &
desk_pids+=("$!")
for _ in $(seq 100); do grep -qs ready "$notices" && break; sleep 0.05; done

before_start() {
  mkdir -p "$1/clipboard"
  now=$(date +%s)
  printf '[{"id":3,"kind":"text","text":"one ","copiedAt":%d,"key":3},{"id":2,"kind":"text","text":"two ","copiedAt":%d,"key":2},{"id":1,"kind":"text","text":"three","copiedAt":%d,"key":1}]' \
    "$now" "$((now - 60))" "$((now - 120))" >"$1/clipboard/history.json"
}
start_program --hidden
wait_for_log "bridge: gallery clip_list ok" 300

# Mousepad on a file of its own: its title starts with "*" while a change is unsaved.
mkdir -p "$root/mousepad/home" "$root/mousepad/runtime"
chmod 700 "$root/mousepad/runtime"
text=$root/mousepad/text.txt
: >"$text"
HOME=$root/mousepad/home XDG_CONFIG_HOME=$root/mousepad/home/.config XDG_RUNTIME_DIR=$root/mousepad/runtime \
  mousepad "$text" >"$root/mousepad/log" 2>&1 &
desk_pids+=("$!")
editor=
for _ in $(seq 300); do
  editor=$({ find_windows --onlyvisible --name "text.txt - Mousepad" || true; } | head -1)
  [ -n "$editor" ] && break
  sleep 0.1
done
[ -n "$editor" ] || { echo "Mousepad showed no window."; cat "$root/mousepad/log"; exit 1; }
title() { xdotool getwindowname "$editor" 2>/dev/null || true; }
focus_editor() {
  xdotool windowactivate --sync "$editor" 2>/dev/null || xdotool windowfocus --sync "$editor"
  for _ in $(seq 100); do [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$editor" ] && return 0; sleep 0.1; done
  echo "Mousepad never took the focus."; exit 1
}
focus_editor

# The gallery over Mousepad: Recent, the three copies stacked newest first, the stack started.
count() { grep -c -- "$1" "$program_log" || true; }
lists=$(count "bridge: gallery clip_list ok")
xdotool key --clearmodifiers alt+v
gallery=
for _ in $(seq 200); do gallery=$(window_of "Quillfern gallery" --onlyvisible); [ -n "$gallery" ] && break; sleep 0.1; done
[ -n "$gallery" ] || { echo "Alt+V showed no gallery."; exit 1; }
for _ in $(seq 200); do [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$gallery" ] && break; sleep 0.1; done
for _ in $(seq 200); do [ "$(count "bridge: gallery clip_list ok")" -gt "$lists" ] && break; sleep 0.1; done
xdotool key --clearmodifiers Tab ctrl+s Right ctrl+s Right ctrl+s ctrl+Return
wait_for_log "bridge: gallery clip_stack_start ok" 30
for _ in $(seq 100); do grep -q "Paste stack ready" "$notices" && break; sleep 0.1; done
grep -q "Paste stack ready: press Alt+Shift+V to paste each of the 3 items in turn." "$notices" ||
  { echo "The stack was not announced:"; cat "$notices"; exit 1; }
for _ in $(seq 100); do [ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] && break; sleep 0.1; done

# One press of Alt+Shift+V as a person makes it, then the person saves, as Mousepad shows the
# change, so that the file says what the press pasted.
expected=
for copy in "one " "two " "three"; do
  focus_editor
  keys=(alt shift v)
  keys=($(printf '%s\n' "${keys[@]}" | shuf))
  xdotool keydown alt+shift+v
  sleep "0.$((RANDOM % 100 + 100))"
  xdotool keyup "${keys[@]}"
  for _ in $(seq 400); do [[ "$(title)" == \** ]] && break; sleep 0.05; done
  [[ "$(title)" == \** ]] || {
    echo "Alt+Shift+V held as a person holds it pasted nothing into Mousepad (it holds \"$expected\")."
    cat "$notices"; exit 1; }
  xdotool key --clearmodifiers ctrl+s
  for _ in $(seq 400); do [[ "$(title)" != \** ]] && break; sleep 0.05; done
  expected+=$copy
  [ "$(cat "$text")" = "$expected" ] || { echo "Mousepad holds \"$(cat "$text")\", not \"$expected\"."; exit 1; }
done
for _ in $(seq 100); do grep -q "Paste stack finished." "$notices" && break; sleep 0.1; done
grep -q "Paste stack finished." "$notices" || { echo "The stack's end was not announced:"; cat "$notices"; exit 1; }
stop_program
echo "Alt+Shift+V held as a person holds it pasted the three stacked copies into Mousepad in turn."
