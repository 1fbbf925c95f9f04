# Started hidden, the program's first "Open Quillfern" from the tray puts its window in front
# of the one the user was working in, and gives it the focus, on a desktop with a window
# manager (openbox) that keeps windows from pushing in front on their own.
here=$(cd "$(dirname "$0")" && pwd)
more_tools=gdbus
source "$here/own_desktop.sh"

# The window the program's window comes in front of: the user works in it (it has the focus).
start_program --hidden
wait_for_log "bridge: main settings_get ok"
xmessage -geometry 900x700+0+0 "The user's window" &
desk_pids+=("$!")
other=
for _ in $(seq 100); do other=$(find_windows --onlyvisible --class xmessage | head -1 || true); [ -n "$other" ] && break; sleep 0.1; done
[ -n "$other" ] || { echo "xmessage showed no window."; exit 1; }
xdotool windowactivate --sync "$other"

active() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*' | head -1)"; }
topmost() { printf '%d' "$(xprop -root _NET_CLIENT_LIST_STACKING | grep -o '0x[0-9a-f]*' | tail -1)"; }
[ "$(active)" = "$other" ] || { echo "The user's window didn't get the focus."; exit 1; }

click_tray_item "Open Quillfern"
main=
for _ in $(seq 100); do main=$(window_of "Quillfern" --onlyvisible); [ -n "$main" ] && break; sleep 0.1; done
[ -n "$main" ] || { echo "\"Open Quillfern\" showed no window."; cat "$program_log"; exit 1; }
for _ in $(seq 50); do [ "$(topmost)" = "$main" ] && [ "$(active)" = "$main" ] && break; sleep 0.1; done
[ "$(topmost)" = "$main" ] || { echo "The window opened behind: $(xprop -root _NET_CLIENT_LIST_STACKING)"; exit 1; }
[ "$(active)" = "$main" ] || { echo "The window opened without the focus: $(xprop -root _NET_ACTIVE_WINDOW)"; exit 1; }
stop_program
echo "The first \"Open Quillfern\" after a hidden start came in front, with the focus."
