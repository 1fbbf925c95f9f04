# The real program as a user meets it after log-in: started with --hidden it stays up with no
# window showing, its gallery key shows and hides the gallery, and its tray menu's "Quit"
# (clicked over D-Bus, as a panel would) ends it with status 0.
source "$(dirname "$0")/lib.sh"

# A private session bus, so the tray icon has somewhere to live and nothing reaches the desktop's.
start_private_bus
export NO_AT_BRIDGE=1

start_program --hidden
wait_for_log "bridge: main settings_get ok"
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

# The tray menu a panel would show, and its Quit.
read_tray_menu
for label in "Open Quillfern" "Gallery" "Quit"; do
  grep -q "'label': <'$label'>" <<<"$tray_layout" || { echo "The tray menu lacks \"$label\": $tray_layout"; exit 1; }
done
click_tray_item Quit

code=0
for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
wait "$program_pid" || code=$?
program_pid=
[ "$code" -eq 0 ] || { echo "Quit ended the program with status $code."; cat "$program_log"; exit 1; }
echo "Started hidden, the gallery key worked and Quit ended the program with status 0."
