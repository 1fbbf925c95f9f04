# The gallery page in the real window: the gallery key shows it with its lists loaded, the
# keys typed into it reach the page (a tab switch and a copy kept there, a new reminder saved
# with Ctrl+Enter, Escape to hide it), and a screenshot of it is kept.
source "$(dirname "$0")/lib.sh"

before_start() {
  mkdir -p "$1/clipboard"
  now=$(date +%s)
  printf '[{"id":2,"kind":"text","text":"second copy","copiedAt":%d,"key":2},{"id":1,"kind":"text","text":"#2fcf7f","copiedAt":%d,"key":1}]' \
    "$now" "$((now - 120))" >"$1/clipboard/history.json"
}

export NO_AT_BRIDGE=1

start_program --hidden
# The page loads once when its window is made, with all three lists.
wait_for_log "bridge: gallery reminders_list ok" 90
wait_for_log "bridge: gallery clip_list ok" 10
count() { grep -c -- "$1" "$program_log" || true; }

lists=$(count "bridge: gallery clip_list ok")
xdotool key --clearmodifiers alt+v
for _ in $(seq 200); do [ -n "$(window_of "Quillfern gallery" --onlyvisible)" ] && break; sleep 0.1; done
gallery=$(window_of "Quillfern gallery" --onlyvisible)
[ -n "$gallery" ] || { echo "Alt+V did not show the gallery."; exit 1; }
# Shown again: the page reloads its lists.
for _ in $(seq 100); do [ "$(count "bridge: gallery clip_list ok")" -gt "$lists" ] && break; sleep 0.1; done
[ "$(count "bridge: gallery clip_list ok")" -gt "$lists" ] || { echo "gallery-open did not reload the lists."; cat "$program_log"; exit 1; }

# Keys typed into the window: Tab to Recent, Ctrl+D keeping its first copy (it acts on Recent
# only), then a new reminder saved with Ctrl+Enter. Keys go to the X focus, so they wait for it;
# WebKit hands the page one key at a time, in order, so the editor Ctrl+R opens takes the text.
xdotool windowactivate --sync "$gallery" 2>/dev/null || xdotool windowfocus --sync "$gallery" 2>/dev/null || true
for _ in $(seq 200); do [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$gallery" ] && break; sleep 0.1; done
[ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$gallery" ] || { echo "The gallery never took the focus."; exit 1; }
xdotool key --clearmodifiers Tab ctrl+d
wait_for_log "bridge: gallery saved_from_clip ok" 20
import -window "$gallery" "$artifacts/desktop-gallery-recent.png"
lists=$(count "bridge: gallery reminders_list ok")
xdotool key --clearmodifiers ctrl+r
xdotool type --delay 20 "stretch"
xdotool key --clearmodifiers ctrl+Return
wait_for_log "bridge: gallery reminders_put ok" 20
grep -q '"text": *"stretch"' "$root"/run*/data/com.brambold.app/reminders.json || {
  echo "The reminder was not stored:"; cat "$root"/run*/data/com.brambold.app/reminders.json; exit 1; }
# Saved, the page lists the reminders again.
for _ in $(seq 200); do [ "$(count "bridge: gallery reminders_list ok")" -gt "$lists" ] && break; sleep 0.1; done
[ "$(count "bridge: gallery reminders_list ok")" -gt "$lists" ] || { echo "The reminders were not listed again."; exit 1; }
import -window "$gallery" "$artifacts/desktop-gallery-reminders.png"
# Escape slides the gallery away.
xdotool key --clearmodifiers Escape
wait_for_log "bridge: gallery gallery_hide ok" 20
for _ in $(seq 100); do [ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] && break; sleep 0.1; done
[ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] || { echo "Escape did not hide the gallery."; exit 1; }
stop_program
echo "The gallery page loaded its lists, reloaded when shown and took keys in the real window."
