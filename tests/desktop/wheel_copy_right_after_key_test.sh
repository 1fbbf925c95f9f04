# Another program copying right after the wheel key, while the wheel saves what the clipboard
# held before asking PCManFM for its selection. The program that held the clipboard holds its
# answer to that saving until the other program's copy has landed, every time: that copy is the
# newest content, so it is what the clipboard holds once the wheel has read, and it is in the
# history.
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_CLIP_TARGET:?}"

folder=$desk/pictures
picture_folder "$folder"

show_folder "$folder"
select_all_before_start 2
start_program --hidden
wait_for_log "bridge: main settings_get ok"
history=$(dirname "$program_log")/data/com.brambold.app/clipboard/history.json

# Prints the history's texts, one a line.
texts() { history_clips "$history" | sed -n 's/^text //p'; }
wait_for_text() {
  local until=$((SECONDS + 20))
  while [ "$SECONDS" -lt "$until" ]; do grep -qxF -- "$1" <<<"$(texts)" && return 0; sleep 0.05; done
  echo "\"$1\" is not in the clipboard history, which holds:"; texts
  exit 1
}

for round in 1 2 3; do
  # The copy waits for the holder's signal; the holder answers once it has landed.
  copied="copied right after the key $round"
  copier_log=$desk/copier-$round.log held_log=$desk/held-$round.log
  "$QUILLFERN_CLIP_TARGET" --copy "$copied" --on-signal >"$copier_log" 2>&1 &
  copier=$!
  desk_pids+=("$copier")
  wait_for_line "$copier_log" waiting
  "$QUILLFERN_CLIP_TARGET" --copy "held before round $round" --hold "$copier" >"$held_log" 2>&1 &
  desk_pids+=("$!")
  wait_for_text "held before round $round"
  # Its next answer waits: the wheel's saving of the clipboard.
  kill -USR1 "${desk_pids[-1]}"
  wait_for_line "$held_log" armed
  xdotool mousemove 700 420
  xdotool keydown alt+q
  wait_for_line "$held_log" held
  wait_for_line "$copier_log" copied
  payload=$(wheel_open_payload "$round")
  xdotool keyup alt+q
  grep -q '"title":"2 images"' <<<"$payload" || { echo "Round $round: not the file manager's pictures' wheel: $payload"; exit 1; }
  # The file manager's copy took the clipboard from xclip before the wheel opened: the copy is
  # on the clipboard again only once the wheel has put it back.
  for _ in $(seq 400); do [ "$(clipboard_text)" = "$copied" ] && break; sleep 0.05; done
  [ "$(clipboard_text)" = "$copied" ] ||
    { echo "Round $round: the clipboard holds \"$(clipboard_text)\", not the text copied right after the key."; exit 1; }
  wait_for_text "$copied"
done

# The wheel key let go at its centre runs nothing; the file manager's answers never entered the history.
[ "$(grep -c "Notify" "$services_log" || true)" -eq 0 ] || { echo "Something ran:"; service_calls; exit 1; }
! grep -q "red.jpg" <<<"$(texts)" || { echo "The file manager's answer to the wheel is in the history:"; texts; exit 1; }

stop_program
echo "A copy made right after the wheel key stayed on the clipboard and went into the history."
