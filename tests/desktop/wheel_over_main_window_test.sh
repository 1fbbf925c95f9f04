# The wheel opened over the program's own main window once the compositor that ran when the
# program started has gone: each time its slices are drawn within moments, and it is cut round,
# so its corners show the main window behind it, never black.
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_COMPOSITOR_CLAIM:?}"
command -v import >/dev/null || { echo "import is not installed (scripts/install-deps.sh)"; exit 1; }
rounds=3

# A compositor runs as the program starts and makes its windows, and has gone by the time the
# main window and the wheel first show.
"$QUILLFERN_COMPOSITOR_CLAIM" >"$desk/claim.log" 2>&1 &
claim_pid=$!
desk_pids+=("$claim_pid")
for _ in $(seq 100); do grep -q claimed "$desk/claim.log" && break; sleep 0.05; done
grep -q claimed "$desk/claim.log" || { echo "The compositor's selection could not be claimed."; exit 1; }
start_program --hidden
wait_for_log "bridge: main settings_get ok"
kill "$claim_pid"
show_notes 1
# A second start shows the running program's main window.
mkdir -p "$root/second/runtime" && chmod 700 "$root/second/runtime"
HOME="$root/second" XDG_RUNTIME_DIR="$root/second/runtime" timeout 60 "$program" >/dev/null 2>&1 ||
  { echo "The second start failed."; exit 1; }
main=
for _ in $(seq 300); do main=$(window_of Quillfern --onlyvisible); [ -n "$main" ] && break; sleep 0.1; done
[ -n "$main" ] || { echo "The main window never showed."; exit 1; }
# The file manager has the focus back but sits off to the right: the wheel covers the main window only.
xdotool windowmove --sync "$main" 60 20
xdotool windowmove --sync "$fm_window" 1000 560 windowactivate --sync "$fm_window"

# The pixels at the points "x y" of a screenshot, as rrggbb, one a line.
pixels() {
  local shot=$1 format= p
  shift
  for p in "$@"; do format+="%[hex:p{${p/ /,}}]\\n"; done
  convert "$shot" -format "$format" info: | cut -c1-6 | tr A-F a-f
}
shot() { import -window root "$1"; }
# Whether two lists of colours (one a line) match, each channel within a few steps: a page
# drawn again over the same place may differ by a step where its gradients are dithered.
near() {
  python3 - "$1" "$2" <<'PY'
import sys
a, b = (s.split() for s in sys.argv[1:3])
close = len(a) == len(b) and all(
    abs(int(x[i:i + 2], 16) - int(y[i:i + 2], 16)) <= 4 for x, y in zip(a, b) for i in (0, 2, 4))
sys.exit(0 if close else 1)
PY
}

# The wheel opens centred on the pointer. Its slices: the middle of the top ring, up, right,
# down and left of the centre. Its corners: just outside the disc, in each corner of the window.
cx=620 cy=400
slice_points=("$cx $((cy - 87))" "$((cx + 87)) $cy" "$cx $((cy + 87))" "$((cx - 87)) $cy")
corner_points=("$((cx - 318)) $((cy - 318))" "$((cx + 317)) $((cy - 318))"
               "$((cx - 318)) $((cy + 317))" "$((cx + 317)) $((cy + 317))")

# What is behind the wheel's corners, once the main window has settled where it was put and
# drawn its page: the window's own fill is one colour, the page's backdrop differs from corner to
# corner.
behind= steady=0
for _ in $(seq 200); do
  sleep 0.3
  shot "$root/before.png"
  now=$(pixels "$root/before.png" "${corner_points[@]}")
  if [ "$now" = "$behind" ] && [ "$(echo "$now" | sort -u | wc -l)" -gt 1 ]; then
    steady=$((steady + 1))
    [ "$steady" -ge 2 ] && break
  else
    steady=0
  fi
  behind=$now
done
[ "$steady" -ge 2 ] || { echo "The main window's page was not drawn steadily in 60 s: its corners show" $behind; exit 1; }

for round in $(seq "$rounds"); do
  xdotool mousemove "$cx" "$cy"
  sleep 0.3
  xdotool keydown alt+q
  wheel_open_payload "$round" >/dev/null
  shown=$root/wheel-$round.png
  black=
  for _ in $(seq 15); do
    sleep 0.2
    shot "$shown"
    black=$(pixels "$shown" "${slice_points[@]}" | grep -c '^000000$' || true)
    [ "$black" -eq 0 ] && break
  done
  if [ "$black" -ne 0 ]; then
    cp "$shown" "$artifacts/wheel-over-main-$round.png"
    echo "Round $round: the wheel over the main window stayed black ($black of ${#slice_points[@]} slice points) for 3 s."
    exit 1
  fi
  # Its pop-in over, its corners show the main window.
  for _ in $(seq 50); do
    sleep 0.2
    shot "$shown"
    corners=$(pixels "$shown" "${corner_points[@]}")
    near "$corners" "$behind" && break
  done
  if ! near "$corners" "$behind"; then
    cp "$shown" "$artifacts/wheel-over-main-$round.png"
    echo "Round $round: at the wheel's corners the screen shows" $corners "where the main window shows" $behind
    exit 1
  fi
  xdotool keyup alt+q
  sleep 0.5
done
stop_program
echo "The wheel over the main window was drawn, and cut round, in each of $rounds rounds."
