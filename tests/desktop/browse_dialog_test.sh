# Home's Browse… on a desktop of its own (Xvfb and openbox): the file dialog opens, the user
# types a file's path (Ctrl+L, the path, Return), and the page gets the file; no GTK assertion
# is printed on the way. GTK's location entry takes the focus a frame or more before it can take
# keys, so whether a key falls in that gap depends on timing: three rounds, each with a fresh
# program, make it near certain that one does.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/private_x.sh"
start_window_manager
source "$here/lib.sh"
trap 'cleanup; signal_own TERM "$window_manager_pid" "$private_x_pid"' EXIT
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

picked="$root/picked files/one note.txt"
mkdir -p "$(dirname "$picked")"
echo hello >"$picked"

browse_and_type_a_path() {
  start_program
  wait_for_log "bridge: main settings_get ok"
  local main= dialog= x y
  for _ in $(seq 300); do main=$(window_of "Quillfern" --onlyvisible); [ -n "$main" ] && break; sleep 0.1; done
  [ -n "$main" ] || { echo "No visible main window."; exit 1; }
  read -r x y < <(xdotool getwindowgeometry "$main" | awk '/Position/ { split($2, p, ","); print p[1], p[2] }')
  # Browse… sits in the middle of the drop area of the main window's fixed size. The page may
  # still be drawing its first answers: click again until the dialog shows.
  for _ in $(seq 20); do
    xdotool mousemove $((x + 674)) $((y + 474))
    sleep 0.2
    xdotool click 1
    for _ in $(seq 20); do dialog=$(window_of "Open" --onlyvisible); [ -n "$dialog" ] && break 2; sleep 0.1; done
  done
  [ -n "$dialog" ] || { echo "Browse… showed no dialog."; exit 1; }
  # Ctrl+L and the path come as fast as a user types them, into the gap above. On a busy
  # machine the dialog may not hold the focus yet, or a key may go astray; the path is then
  # typed again over what the entry holds (Ctrl+A; a "/" opens the entry if it is hidden) until
  # the dialog answers.
  local attempt
  for attempt in 1 2 3 4 5; do
    xdotool windowactivate --sync "$dialog" 2>/dev/null || true
    for _ in $(seq 50); do [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$dialog" ] && break; sleep 0.1; done
    if [ "$attempt" = 1 ]; then
      sleep 0.5
      xdotool key ctrl+l
      sleep 0.3
    else
      echo "The dialog is still open after the typed path: typing it again."
      xdotool key ctrl+a
    fi
    xdotool type --delay 5 "$picked"
    sleep 0.3
    xdotool key Return
    for _ in $(seq 150); do [ -z "$(window_of "Open" --onlyvisible)" ] && break 2; sleep 0.1; done
  done
  [ -z "$(window_of "Open" --onlyvisible)" ] ||
    { import -window root "$artifacts/desktop-browse-dialog.png" 2>/dev/null || true
      echo "The dialog took no typed path in five tries (screenshot: $artifacts/desktop-browse-dialog.png)."; exit 1; }
  # The page asks for the choices of what it was given: only a non-empty choice does that.
  wait_for_log "bridge: main wheel_plan ok" 30
  grep -q "bridge: main plugin:dialog|open ok" "$program_log" || { echo "The dialog was not answered."; exit 1; }
  sleep 1  # a late key release or redraw would print its assertion now
  ! grep -a "Gtk-CRITICAL" "$program_log" || { echo "GTK asserted around the dialog."; exit 1; }
  stop_program
}

for round in 1 2 3; do browse_and_type_a_path; done
echo "Three typed paths reached the page through Browse… without a GTK assertion."
