# Sourced by the tests and benchmarks that want an X server of their own (nothing of the shared
# one, no lock on its keyboard needed): starts Xvfb on a free display number and exports DISPLAY;
# its pid is in $private_x_pid. The caller kills it on exit. `start_window_manager` adds openbox.
unset DISPLAY
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/display.sh"
private_x_pid=$xvfb_pid
source "$(dirname "${BASH_SOURCE[0]}")/find_windows.sh"

# Starts openbox (any arguments go before it, as for env: NAME=value...) and waits until it lists
# the hints the tests lean on; its pid is in $window_manager_pid, and the caller kills it. Openbox
# names itself on the root window a moment before it lists what it supports, and on a loaded
# machine xdotool could activate a window in between and be told activation isn't supported.
start_window_manager() {
  local log
  log=$(mktemp)
  env "$@" openbox --sm-disable >"$log" 2>&1 &
  window_manager_pid=$!
  for _ in $(seq 200); do
    if xprop -root _NET_SUPPORTED 2>/dev/null | grep -q "_NET_ACTIVE_WINDOW"; then
      rm -f "$log"
      return 0
    fi
    sleep 0.05
  done
  echo "The window manager didn't start:"
  cat "$log"
  if kill -0 "$private_x_pid" 2>/dev/null; then echo "(the X server on $DISPLAY runs)"; else echo "(the X server on $DISPLAY has ended)"; fi
  # Whether it refuses clients or their cookie, and whether its socket and cookie are there.
  echo "xprop says: $(timeout 10 xprop -root _NET_SUPPORTED 2>&1 | head -2)"
  ls -l "/tmp/.X11-unix/X${DISPLAY#:}" "$XAUTHORITY" 2>&1
  xauth -f "$XAUTHORITY" list 2>&1 | sed 's/[0-9a-f]\{32\}$/(cookie)/'
  rm -f "$log"
  exit 1
}
