# Keys pressed as soon as the program answers them, while its pages still load (the main page
# held back here, as one waiting seconds for a large history): Alt+C and Alt+S bring the main
# window up on their tab, not on Home, and the gallery opened with Alt+V comes on the screen with
# its page drawn ("Loading…" or its lists), never as an empty panel. The pages tell on the
# console what they show when their window comes on the screen (tools/page_probe.js).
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
  for _ in $(seq 3000); do grep -qs " custom keys registered$" "$trace" && break; sleep 0.1; done
  grep -qs " custom keys registered$" "$trace" || { echo "The keys were never registered."; cat "$trace"; exit 1; }
  xdotool key --clearmodifiers "$1"
}

# What the page $1 ("index", "gallery") showed when its window came on the screen, or "nothing
# drawn" when the window was there before the page had loaded.
shown_on_screen() {
  wait_for_log "probe: $1 \(came on the screen showing\|loaded while visible\)" >&2
  if grep -q "probe: $1 loaded while visible" "$program_log"; then echo "nothing drawn"; return; fi
  grep -m1 -o "probe: $1 came on the screen showing .*" "$program_log" | sed "s/^probe: $1 came on the screen showing //"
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
shown=$(shown_on_screen gallery)
grep -Eqx "Loading…|[1-9][0-9]* cards" <<<"$shown" ||
  { echo "The gallery opened while the program started came on the screen showing \"$shown\"."; cat "$trace"; exit 1; }
stop_program
echo "The gallery opened while the program started came on the screen showing \"$shown\"."
