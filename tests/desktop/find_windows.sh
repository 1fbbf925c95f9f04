# Sourced by the desktop tests and benchmarks that look for windows.
# The windows `xdotool search ARGS...` finds, one id a line; fails when it finds none. A window
# that closes while xdotool looks through the windows (a clipboard holder: some runs make several
# a second) ends it with an X error, as if none matched: such a search is made again.
find_windows() {
  local found
  for _ in $(seq 20); do
    found=$(xdotool search "$@" 2>&1) || true
    grep -q "X Error" <<<"$found" || break
  done
  grep -E '^[0-9]+$' <<<"$found"
}

# Whether the wheel window stands on the screen: between openings it stays mapped off it.
wheel_shown() {
  xwininfo -name "Quillfern wheel" 2>/dev/null | awk '
    /Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
    /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } /Map State:/ { m = $3 }
    END { exit !(m == "IsViewable" && x + w > 0 && y + h > 0) }'
}

# The window with the focus, as the window manager says (decimal).
active() { printf '%d' "$(xprop -root _NET_ACTIVE_WINDOW | grep -o '0x[0-9a-f]*' | head -1)"; }
# "yes" when window $1 stands above window $2 (the window manager's stacking, bottom first).
stacked_above() {
  xprop -root _NET_CLIENT_LIST_STACKING | grep -o '0x[0-9a-f]*' | while read -r id; do printf '%d\n' "$id"; done |
    awk -v a="$1" -v b="$2" '$1 == a { ia = NR } $1 == b { ib = NR } END { print (ia && ib && ia > ib) ? "yes" : "no" }'
}
# The window manager has taken the window in (framed it): what it does with a new window's
# focus it has done by then.
managed() { xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '='; }
