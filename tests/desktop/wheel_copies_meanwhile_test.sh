# Other programs copying while the wheel reads PCManFM's selection. The file manager is held
# still (SIGSTOP) from before the wheel key until xclip has copied, so its answer to the
# program's Ctrl+C comes after those copies every time (and the server refuses it, as it is
# dated before them): the wheel still opens on the file manager's selection, each copy of the
# other program is in the history and the last of them on the clipboard, and the file manager's
# own answer is not in the history.
source "$(dirname "$0")/file_manager_lib.sh"

folder=$desk/pictures
picture_folder "$folder"
mkdir -p "$desk/other"
: >"$desk/other/f610a.txt"
: >"$desk/other/f610b.txt"
printf 'file://%s/other/f610a.txt\r\nfile://%s/other/f610b.txt\r\n' "$desk" "$desk" >"$desk/other.uris"

show_folder "$folder"
fm_pid=${desk_pids[-1]}
select_all_before_start 2
start_program --hidden
wait_for_log "bridge: main settings_get ok"
history=$(dirname "$program_log")/data/com.brambold.app/clipboard/history.json

clips() { history_clips "$history"; }
has_clip() { grep -qxF -- "$1" <<<"$(clips)"; }
wait_for_clip() {
  local until=$((SECONDS + 15))
  while [ "$SECONDS" -lt "$until" ]; do has_clip "$1" && return 0; sleep 0.05; done
  echo "\"$1\" is not in the clipboard history, which holds:"; clips
  kill -CONT "$fm_pid"
  exit 1
}

# Each round: the wheel key with the file manager held still, the copies another program makes
# meanwhile (a file list, a text), then the file manager goes on.
round=0
while read -r what copies <&3; do
  round=$((round + 1))
  echo -n "before round $round" | xclip -selection clipboard
  wait_for_clip "text before round $round"
  notices=$(grep -c "Notify" "$services_log" || true)
  kill -STOP "$fm_pid"
  xdotool mousemove 700 420
  xdotool keydown alt+q
  for copy in $copies; do
    case $copy in
      files)
        xclip -selection clipboard -t text/uri-list -i "$desk/other.uris"
        wait_for_clip "files $desk/other/f610a.txt $desk/other/f610b.txt" ;;
      text)
        echo -n "copied during round $round" | xclip -selection clipboard
        # xclip takes the clipboard from the background: it holds it before the file manager goes on.
        for _ in $(seq 100); do
          [ "$(xclip -o -selection clipboard 2>/dev/null)" = "copied during round $round" ] && break
          sleep 0.05
        done ;;
    esac
  done
  # The file manager goes on at once: the text is read while it answers.
  kill -CONT "$fm_pid"
  payload=$(wheel_open_payload "$round")
  xdotool keyup alt+q
  wait_for_clip "text copied during round $round"
  # What the other program copied last is on the clipboard again once the wheel has read.
  [ "$(xclip -o -selection clipboard)" = "copied during round $round" ] ||
    { echo "$what: the clipboard holds \"$(xclip -o -selection clipboard)\", not the text copied meanwhile."; exit 1; }
  grep -q '"title":"2 images"' <<<"$payload" || { echo "$what: not the file manager's pictures' wheel: $payload"; exit 1; }
  [ "$(grep -c "Notify" "$services_log" || true)" -eq "$notices" ] || { echo "$what: the user was told something:"; service_calls; exit 1; }
done 3<<'EOF'
a_file_list_then_a_text files text
a_text_alone text
EOF

# The file manager's answers to the wheel never entered the history.
sleep 1
! grep -q "red.jpg" <<<"$(clips)" || { echo "The file manager's answer to the wheel is in the history:"; clips; exit 1; }
# The wheel key let go at its centre runs nothing.
[ "$(grep -c "Notify" "$services_log" || true)" -eq 0 ] || { echo "Something ran:"; service_calls; exit 1; }

stop_program
echo "The wheel opened on the file manager's selection and kept the copies made meanwhile."
