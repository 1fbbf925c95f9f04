# Keys pressed as soon as the program answers them, while its pages still load (the main page
# held back here, as one waiting seconds for a large history): Alt+C and Alt+S bring the main
# window up on their tab, not on Home, and the gallery opened with Alt+V comes on the screen with
# its page drawn ("Loading…" or its lists), never as an empty panel. The pages tell on the
# console what they show when their window comes on the screen (tools/page_probe.js). Then the
# same keys on a history of 5,000 clips (about 100 MB), each held as a person holds it, 0.15 s
# after the first keys answer, while the stores are still being read.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
command -v xdotool >/dev/null || { echo "xdotool is not installed (scripts/install-deps.sh)"; exit 1; }

cat "$here/tools/hold_main_page.js" "$here/tools/page_probe.js" >"$root/bench.js"
export QUILLFERN_BENCH_SCRIPT=$root/bench.js
export QUILLFERN_STARTUP_TRACE=$root/trace
trace=$QUILLFERN_STARTUP_TRACE

# Starts the program and presses $1 as soon as its keys answer.
press_while_starting() {
  rm -f "$trace"
  start_program
  for _ in $(seq 3000); do grep -qs " keys registered$" "$trace" && break; sleep 0.1; done
  grep -qs " keys registered$" "$trace" || { echo "The keys were never registered."; cat "$trace"; exit 1; }
  xdotool key --clearmodifiers "$1"
}

# Starts the program on the large history and holds Alt+$1 for 0.15 s, 0.15 s after its first
# keys answer.
hold_while_starting() {
  rm -f "$trace"
  start_program
  for _ in $(seq 30000); do grep -qs " keys registered$" "$trace" && break; sleep 0.01; done
  grep -qs " keys registered$" "$trace" || { echo "The keys were never registered."; cat "$trace"; exit 1; }
  sleep 0.15
  xdotool keydown alt keydown "$1"
  sleep 0.15
  xdotool keyup "$1" keyup alt
  grep -qs " stores loaded$" "$trace" ||
    echo "(Alt+$1 went down before the stores were read.)"
}

# What the page $1 ("index", "gallery") showed when its window came on the screen, or "nothing
# drawn" when the window was there before the page had loaded.
shown_on_screen() {
  wait_for_log "probe: $1 \(came on the screen showing\|loaded while visible\)" >&2
  if grep -q "probe: $1 loaded while visible" "$program_log"; then echo "nothing drawn"; return; fi
  grep -m1 -o "probe: $1 came on the screen showing .*" "$program_log" | sed "s/^probe: $1 came on the screen showing //"
}

# How many colours the gallery's window showed in its first picture on the screen: an empty
# panel has one. Its part on the screen is read back as soon as some of it is there.
gallery_first_colours() {
  local window colours
  for _ in $(seq 30000); do
    window=$(window_of "Quillfern gallery" --onlyvisible)
    if [ -n "$window" ] && eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)" &&
       [ "$((Y + HEIGHT))" -gt 40 ] && [ "$X" -ge 0 ] && [ "$Y" -lt 2000 ]; then
      local top=$((Y < 0 ? 0 : Y))
      colours=$(import -window root -crop "${WIDTH}x$((Y + HEIGHT - top))+$X+$top" -format %k info: 2>/dev/null || true)
      [ -n "$colours" ] && { echo "$colours"; return 0; }
    fi
    sleep 0.005
  done
  echo "The gallery never came on the screen." >&2
  return 1
}

# Alt+V held as a person does; the gallery comes on the screen drawn, and its page shows
# "Loading…" or its lists.
check_gallery_opened_while_starting() {
  local colours shown
  colours=$(gallery_first_colours)
  [ "$colours" -gt 2 ] ||
    { echo "The gallery opened during $1 came on the screen as an empty panel ($colours colours)."; cat "$trace"; exit 1; }
  shown=$(shown_on_screen gallery)
  grep -Eqx "Loading…|[1-9][0-9]* cards" <<<"$shown" ||
    { echo "The gallery opened during $1 came on the screen showing \"$shown\"."; cat "$trace"; exit 1; }
  stop_program
  echo "The gallery opened during $1 came on the screen drawn ($colours colours), showing \"$shown\"."
}

for case in "alt+c chats" "alt+s share"; do
  read -r keys tab <<<"$case"
  for attempt in $(seq 5); do
    press_while_starting "$keys"
    shown=$(shown_on_screen index)
    # The page listened before it was told: that start shows nothing, so it is made again.
    if awk '/ call main qf:listening$/ { exit } / told main open-tab$/ { found = 1; exit } END { exit !found }' "$trace"; then
      break
    fi
    stop_program
    echo "Start $attempt: the main page listened before $keys came; starting again."
    shown=
  done
  [ -n "$shown" ] || { echo "In 5 starts the main page always listened before $keys came."; exit 1; }
  [ "$shown" = "$tab" ] ||
    { echo "$keys pressed as soon as the keys answered brought the main window up on \"$shown\", not \"$tab\"."; cat "$trace"; exit 1; }
  stop_program
  echo "$keys pressed as soon as the keys answered brought the main window up on \"$tab\"."
done

press_while_starting alt+v
check_gallery_opened_while_starting "a start"

# The large history, written once in the store's own form, and put in each start's data folder
# with links: start-up only reads it.
history=$root/history
python3 "$here/../../bench/startup_gallery_history.py" "$history" 100 5000
before_start() {
  mkdir -p "$1"
  cp -rl "$history" "$1/clipboard"
  echo '{"historyLimit": 5000}' >"$1/settings.json"
}
cat "$here/tools/page_probe.js" >"$root/bench.js"  # the main page says it is ready when it is
for case in "c chats" "s share"; do
  read -r key tab <<<"$case"
  hold_while_starting "$key"
  shown=$(shown_on_screen index)
  [ "$shown" = "$tab" ] ||
    { echo "Alt+$key held during a start on a large history brought the main window up on \"$shown\", not \"$tab\"."; cat "$trace"; exit 1; }
  stop_program
  echo "Alt+$key held during a start on a large history brought the main window up on its tab."
done
hold_while_starting v
check_gallery_opened_while_starting "a start on a large history"
