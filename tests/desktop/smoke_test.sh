# The real program starts under X, makes its three windows, its main page reaches the
# dispatcher and shows; with --hidden the main window stays out of sight.
source "$(dirname "$0")/lib.sh"

start_program
wait_for_log "bridge: main settings_get ok"
# The main window maps once its page has drawn, a moment after its first answers.
for _ in $(seq 300); do main=$(window_of "Quillfern" --onlyvisible); [ -n "$main" ] && break; sleep 0.1; done
# The hidden windows are made while the main page loads, not always before it shows.
for _ in $(seq 300); do
  wheel=$(window_of "Quillfern wheel")
  gallery=$(window_of "Quillfern gallery")
  [ -n "$wheel" ] && [ -n "$gallery" ] && break
  sleep 0.1
done
[ -n "$main" ] || { echo "No visible main window."; exit 1; }
# The pages share one web process and the wheel's page has one of its own, and the module that
# keeps their script heap collected is in both.
[ "$(web_processes)" = "$(collecting_web_processes)" ] && [ "$(web_processes | wc -l)" -eq 2 ] ||
  { echo "The pages' web processes ($(web_processes | xargs)) don't all carry the collection module ($(collecting_web_processes | xargs))."; exit 1; }
[ -n "$wheel" ] && [ -n "$gallery" ] || { echo "The wheel or gallery window is missing."; exit 1; }
! wheel_shown || { echo "The wheel window is showing."; exit 1; }
[ -z "$(window_of "Quillfern gallery" --onlyvisible)" ] || { echo "The gallery window is showing."; exit 1; }
read -r width height < <(xdotool getwindowgeometry "$main" | awk '/Geometry/ { split($2, s, "x"); print s[1], s[2] }')
[ "$width" -eq 1120 ] && [ "$height" -eq 760 ] || { echo "The main window is ${width}x${height}."; exit 1; }
xprop -id "$main" WM_CLASS | grep -q '"com.brambold.app"' || { echo "Wrong window class."; exit 1; }
# The icon is set right after the window maps; give a busy machine a moment.
icon=
for _ in $(seq 300); do xprop -id "$main" _NET_WM_ICON | grep -q "128 x 128" && { icon=yes; break; }; sleep 0.1; done
[ -n "$icon" ] || { echo "The window has no icon."; exit 1; }
sleep 1  # let the answer paint
import -window "$main" "$artifacts/quillfern-main.png"
# A clean start: no GTK assertion, and no page fetches what it never uses (WebKit says so in the
# web console, which reaches standard error, three seconds after a page's load).
sleep 4
! grep -a -E "Gtk-CRITICAL|preloaded using link preload but not used" "$program_log" ||
  { echo "The start was not clean."; exit 1; }
stop_program
# Start-up writes no store, and WebKit keeps its own data in a folder of its own.
extra=$(ls -A "$root"/run*/data/com.brambold.app 2>/dev/null | grep -vx webview || true)
[ -z "$extra" ] || { echo "Start-up left files beside the stores: $extra"; exit 1; }

start_program --hidden
wait_for_log "bridge: main settings_get ok"
[ -n "$(window_of "Quillfern")" ] || { echo "No main window with --hidden."; exit 1; }
[ -z "$(window_of "Quillfern" --onlyvisible)" ] || { echo "--hidden showed the main window."; exit 1; }
stop_program
echo "Smoke test passed; screenshot in $artifacts/quillfern-main.png"
