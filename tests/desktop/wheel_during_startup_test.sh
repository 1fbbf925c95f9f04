# The wheel held while the program starts the default way, its main window still waiting for its
# page (held back here, as one waiting seconds for a large history): the wheel shows its slices
# while it is held, not a bare plate for the whole hold, and never a blank disc. The user is in
# the file manager all along: the main window, when it comes up after, leaves it the focus and
# stands below it. Then the same with a compositor (picom) running first, the wheel read from
# what the screen shows.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/file_manager_lib.sh"
: "${QUILLFERN_WHEEL_FIRST_LOOK:?}"
command -v picom >/dev/null || { echo "picom is not installed (scripts/install-deps.sh)"; exit 1; }

export QUILLFERN_BENCH_SCRIPT=$here/tools/hold_main_page.js
export QUILLFERN_STARTUP_TRACE=$root/trace
trace=$QUILLFERN_STARTUP_TRACE

# The main window, up once the program's deadline for its page has passed, leaves the focus with
# the file manager and stands below it: the user held the wheel there meanwhile.
main_stays_behind() {
  local main=
  for _ in $(seq 600); do main=$(window_of Quillfern --onlyvisible) && [ -n "$main" ] && managed "$main" && break; sleep 0.1; done
  [ -n "$main" ] && managed "$main" || { echo "The main window never came up."; exit 1; }
  # A focus taken goes at once.
  for _ in $(seq 20); do
    [ "$(active)" = "$fm_window" ] || { echo "The main window took the focus from the file manager: $(active) (main $main, file manager $fm_window)."; exit 1; }
    sleep 0.1
  done
  for _ in $(seq 600); do [ "$(stacked_above "$fm_window" "$main")" = yes ] && return 0; sleep 0.1; done
  echo "The main window came up over the file manager: $(xprop -root _NET_CLIENT_LIST_STACKING) (main $main, file manager $fm_window)."
  exit 1
}

# Holds the wheel during a start ($1: how wheel_first_look reads it, "" or --screen).
wheel_during_start() {
  local attempt status look
  for attempt in $(seq 5); do
    rm -f "$trace"
    start_program
    for _ in $(seq 3000); do grep -qs " keys registered$" "$trace" && break; sleep 0.1; done
    grep -qs " keys registered$" "$trace" || { echo "The keys were never registered."; exit 1; }
    status=0
    look=$("$QUILLFERN_WHEEL_FIRST_LOOK" $1) || status=$?
    # The main window came up before the wheel did: that start shows nothing, so it is made again.
    if awk '/ wheel on screen$/ { exit } / mapped main$/ { found = 1; exit } END { exit !found }' "$trace"; then
      stop_program || true
      echo "Start $attempt: the main window came up before the wheel; starting again."
      continue
    fi
    [ "$status" -eq 0 ] || { echo "The wheel held during start-up was not drawn when it showed:"; echo "$look"; cat "$trace"; exit 1; }
    # On a busy machine the window may come up a frame before the slices, on the page's plate.
    grep -qE '^\+[0-9]+ slices$' <<<"$look" ||
      { echo "The wheel held during start-up never showed its slices:"; echo "$look"; cat "$trace"; exit 1; }
    grep -q '^bridge: event wheel wheel-open {"title":"1 image"' "$program_log" || { echo "Not the picture's wheel."; exit 1; }
    main_stays_behind
    stop_program
    echo "The wheel held during start-up ${1:+(the screen read) }showed its slices, and the main window came up behind the file manager: $(tr '\n' ' ' <<<"$look")"
    return 0
  done
  echo "In 5 starts the main window always came up before the wheel."
  exit 1
}

show_pictures 1
wheel_during_start ""
# Whether a compositor owns the screen's compositing selection.
compositor_runs() {
  python3 - <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
d = x.XOpenDisplay(None)
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_WM_CM_S0", 0)) else 1)
PY
}
picom --backend xrender >"$root/picom.log" 2>&1 &
desk_pids+=("$!")
for _ in $(seq 300); do compositor_runs && break; sleep 0.1; done
compositor_runs || { echo "picom never ran:"; cat "$root/picom.log"; exit 1; }
wheel_during_start --screen
