# The wheel key held again and again on PCManFM's selection, with one file and with 1,000: the
# wheel opens and paints at every press and closes at every release, each time with the
# selection's own wheel, and the user is never told that nothing is selected.
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_WHEEL_KEY_PRESSES:?}"
presses=20

start_program --hidden
wait_for_log "bridge: main settings_get ok"

# What went on, short enough to read whole: the wheels' layouts and hovers left out.
tell() {
  echo "The file manager's services heard:"; service_calls
  echo "and the program said:"; grep -av '^\(bridge: \)\?event:\? wheel wheel-' "$program_log" || true
}

opened=0
for count in 1 1000; do
  show_notes "$count"
  "$QUILLFERN_WHEEL_KEY_PRESSES" "$presses" ||
    { echo "The wheel did not open at every press with $count selected."; tell; exit 1; }
  opened=$((opened + presses))
  for _ in $(seq 300); do [ "$(grep -c '^bridge: event wheel wheel-open ' "$program_log")" -ge "$opened" ] && break; sleep 0.1; done
  wheels=$({ grep -a '^bridge: event wheel wheel-open ' "$program_log" || true; } | tail -n "$presses")
  title=$([ "$count" = 1 ] && echo '"title":"1 file"' || echo "\"title\":\"$count files\"")
  [ "$(grep -c -F "$title" <<<"$wheels")" -eq "$presses" ] ||
    { echo "Not every wheel was the selection's ($title):"; cut -c1-300 <<<"$wheels"; exit 1; }
done
! grep -q "Select some files" "$services_log" || { echo "A press read no selection."; tell; exit 1; }
stop_program
echo "The wheel opened at each of $opened presses, with 1 and with 1,000 files selected."
