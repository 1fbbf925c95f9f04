# Started the default way, the program maps its main window only once the window's page is ready
# (seconds later on a large history; here its page is held back, so the window comes up by the
# program's own deadline). A window the user opened meanwhile keeps the focus: the gallery opened
# with its key as soon as the key answers stays in place after the main window came up, and so
# does another program's window the user went to; with nothing opened meanwhile the main window
# comes up with the focus. On a desktop with a window manager (openbox) that gives a new window
# the focus. A main window that comes up without the focus stands below the window in front.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/own_desktop.sh"

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_until() {
  local tries=$2
  for _ in $(seq "$tries"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
shown() { [ -n "$(window_of "$1" --onlyvisible)" ]; }

export QUILLFERN_BENCH_SCRIPT=$here/tools/hold_main_page.js
export QUILLFERN_STARTUP_TRACE=$root/trace
trace=$QUILLFERN_STARTUP_TRACE

# Nothing opened meanwhile: the main window comes up with the focus.
start_program
wait_until 'shown Quillfern' 3000 || { echo "The main window never showed."; exit 1; }
main=$(window_of Quillfern --onlyvisible)
! grep -q " call main qf:ready$" "$trace" || { echo "The main page wasn't held back: it came up on time."; exit 1; }
wait_until '[ "$(active)" = "$main" ]' 600 || { echo "The main window came up without the focus: $(active)."; exit 1; }
stop_program

# The window the user opened while the program started ($1: "gallery", or "other" for another
# program's) keeps the focus once the main window is up. Returns 2 when the main window came up
# before the other program's window did, which shows nothing: the start is made again. The
# gallery waits for its page and may come up after the main window: it has the focus either way.
opened_meanwhile() {
  local mine
  rm -f "$trace"
  start_program
  if [ "$1" = gallery ]; then
    # As soon as the key answers: it is registered, and the loop takes it when it runs.
    wait_until 'grep -q " keys registered$" "$trace" 2>/dev/null' 3000 || { echo "The keys were never registered."; exit 1; }
    xdotool key --clearmodifiers alt+v
    wait_until 'shown "Quillfern gallery"' 3000 || { echo "Alt+V didn't show the gallery."; exit 1; }
    mine=$(window_of "Quillfern gallery" --onlyvisible)
    wait_until '[ "$(active)" = "$mine" ]' 600 || { echo "The gallery never had the focus: $(active)."; exit 1; }
  else
    # Once the program has made its windows: what the user does after the start.
    wait_until 'grep -q " windows made$" "$trace" 2>/dev/null' 3000 || { echo "The windows were never made."; exit 1; }
    xmessage -geometry 600x400+300+200 "The user's window" &
    desk_pids+=("$!")
    wait_until '[ -n "$(find_windows --onlyvisible --class xmessage | head -1 || true)" ]' 600 ||
      { echo "xmessage showed no window."; exit 1; }
    mine=$(find_windows --onlyvisible --class xmessage | head -1)
    xdotool windowactivate --sync "$mine"
  fi
  wait_until '[ "$(active)" = "$mine" ] || shown Quillfern' 600 || { echo "The $1 window never had the focus."; exit 1; }
  if [ "$1" = other ] && shown Quillfern; then stop_program; signal_own TERM "${desk_pids[@]:2}"; return 2; fi
  wait_until 'shown Quillfern' 3000 || { echo "The main window never showed."; exit 1; }
  main=$(window_of Quillfern --onlyvisible)
  wait_until 'managed "$main"' 600 || { echo "The window manager never took the main window in."; exit 1; }
  # A focus taken goes at once; a gallery that lost it slides away a moment later.
  for _ in $(seq 30); do
    [ "$(active)" = "$mine" ] || { echo "The main window took the focus from the $1 window: $(active) (main $main, $1 $mine)."; exit 1; }
    [ "$1" != gallery ] || shown "Quillfern gallery" || { echo "The gallery went away when the main window came up."; exit 1; }
    sleep 0.1
  done
  # Nor does it come up over the other program's window: it stands below it.
  if [ "$1" = other ]; then
    wait_until '[ "$(stacked_above "$mine" "$main")" = yes ]' 600 ||
      { echo "The main window came up over the $1 window: $(xprop -root _NET_CLIENT_LIST_STACKING)."; exit 1; }
  fi
  stop_program
  [ "$1" = gallery ] || signal_own TERM "${desk_pids[@]:2}"
}

for user_window in gallery other; do
  shown_first=
  for attempt in $(seq 10); do
    status=0
    opened_meanwhile "$user_window" || status=$?
    [ "$status" -eq 0 ] && { shown_first=yes; break; }
    [ "$status" -eq 2 ] || exit "$status"
    echo "Start $attempt: the main window came up before the $user_window window; starting again."
  done
  [ -n "$shown_first" ] || { echo "In 10 starts the main window always came up before the $user_window window."; exit 1; }
done
echo "Windows opened during start-up kept the focus; with none, the main window took it."
