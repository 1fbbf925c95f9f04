# The real program as a user meets it after log-in: started with --hidden it stays up with no
# window showing, its gallery key shows and hides the gallery, and its tray menu's "Quit"
# (clicked over D-Bus, as a panel would) ends it with status 0.
source "$(dirname "$0")/lib.sh"

# A private session bus, so the tray icon has somewhere to live and nothing reaches the desktop's.
bus_out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null)
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_out")
bus_pid=$(sed -n 2p <<<"$bus_out")
trap 'cleanup; kill "$bus_pid" 2>/dev/null || true' EXIT
export NO_AT_BRIDGE=1

start_program --hidden
wait_for_log "bridge: main settings_get ok" 90
sleep 2
kill -0 "$program_pid" || { echo "The program ended after starting hidden."; cat "$program_log"; exit 1; }
[ -z "$(window_of "Quillfern" --onlyvisible)" ] || { echo "--hidden showed the main window."; exit 1; }
grep -q "No tray is running" "$program_log" || { echo "No word about the missing tray:"; cat "$program_log"; exit 1; }

# The gallery key, typed as a user would.
xdotool key --clearmodifiers alt+v
for _ in $(seq 200); do [ -n "$(window_of "Quillfern gallery" --onlyvisible)" ] && break; sleep 0.1; done
[ -n "$(window_of "Quillfern gallery" --onlyvisible)" ] || { echo "Alt+V did not show the gallery."; exit 1; }
xdotool key --clearmodifiers alt+v
for _ in $(seq 200); do [ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] && break; sleep 0.1; done
[ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] || { echo "Alt+V did not hide the gallery."; exit 1; }

# The program's connection on the bus, and its tray menu there.
bus_call() { gdbus call --session "$@"; }
name=
for n in $(bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
             --method org.freedesktop.DBus.ListNames | grep -o "':[0-9.]*'" | tr -d "'"); do
  pid=$(bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1 || true)
  [ "$pid" = "$program_pid" ] && name=$n && break
done
[ -n "$name" ] || { echo "The program is not on the session bus."; exit 1; }
menu=$(gdbus introspect --session --dest "$name" --object-path / --recurse | grep -o 'node /[^ ]*/Menu' | head -1 | cut -c6-)
[ -n "$menu" ] || { echo "The program exports no tray menu."; exit 1; }
layout=$(bus_call --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]")
for label in "Open Quillfern" "Gallery" "Quit"; do
  grep -q "'label': <'$label'>" <<<"$layout" || { echo "The tray menu lacks \"$label\": $layout"; exit 1; }
done
quit_id=$(grep -o "(\([0-9]*\), {[^}]*'label': <'Quit'>" <<<"$layout" | grep -o '^([0-9]*' | tr -d '(')
bus_call --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.Event -- \
  "$quit_id" clicked "<int32 0>" 0 >/dev/null

code=0
for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid" || code=$?
program_pid=
[ "$code" -eq 0 ] || { echo "Quit ended the program with status $code."; cat "$program_log"; exit 1; }
echo "Started hidden, the gallery key worked and Quit ended the program with status 0."
