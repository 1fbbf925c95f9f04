# The wheel held while the program starts the default way, its main window still waiting for its
# page (held back here, as one waiting seconds for a large history): the wheel shows its slices
# from its first frame on the screen, not a bare plate for the whole hold.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/file_manager_lib.sh"
: "${QUILLFERN_WHEEL_FIRST_LOOK:?}"

export QUILLFERN_BENCH_SCRIPT=$here/tools/hold_main_page.js
export QUILLFERN_STARTUP_TRACE=$root/trace
trace=$QUILLFERN_STARTUP_TRACE

show_pictures 1
for attempt in $(seq 5); do
  rm -f "$trace"
  start_program
  for _ in $(seq 3000); do grep -qs " keys registered$" "$trace" && break; sleep 0.1; done
  grep -qs " keys registered$" "$trace" || { echo "The keys were never registered."; exit 1; }
  status=0
  look=$("$QUILLFERN_WHEEL_FIRST_LOOK") || status=$?
  # The main window came up before the wheel did: that start shows nothing, so it is made again.
  if awk '/ wheel on screen$/ { exit } / mapped main$/ { found = 1; exit } END { exit !found }' "$trace"; then
    stop_program || true
    echo "Start $attempt: the main window came up before the wheel; starting again."
    continue
  fi
  [ "$status" -eq 0 ] || { echo "The wheel held during start-up was not drawn when it showed:"; echo "$look"; exit 1; }
  grep -qx "first slices" <<<"$look" ||
    { echo "The wheel held during start-up showed no slices when it showed:"; echo "$look"; cat "$trace"; exit 1; }
  grep -q '^bridge: event wheel wheel-open {"title":"1 image"' "$program_log" || { echo "Not the picture's wheel."; exit 1; }
  stop_program
  echo "The wheel held during start-up showed its slices from its first frame on the screen: $(tr '\n' ' ' <<<"$look")"
  exit 0
done
echo "In 5 starts the main window always came up before the wheel."
exit 1
