# After a choice on Nautilus's selection, Nautilus selects a new file in the window that shows
# their folder: for a choice that makes 2 files and ones that make 300 (Nautilus then reloads the
# folder as the new files arrive, and makes a thumbnail of each new picture), also when Nautilus
# is too busy to answer for seconds at a time, it is asked for one file at a time, its windows
# stay as they were, it keeps running, and once the program is done asking, Nautilus's own Ctrl+C
# copies that new file alone.
# A reveal the user asks for, of 300 files in a folder no window shows, opens one window.
fm_program=nautilus
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_SHOW_IN_FILE_MANAGER:?}"
command -v dbus-monitor >/dev/null || { echo "dbus-monitor is not installed (scripts/install-deps.sh)"; exit 1; }

calls=$desk/calls.log
dbus-monitor --session "type='method_call',interface='org.freedesktop.FileManager1',member='ShowItems'" >"$calls" 2>&1 &
desk_pids+=("$!")

start_program --hidden
wait_for_log "bridge: main settings_get ok"

asked() { grep -c 'member=ShowItems' "$calls" || true; }

# Whether Nautilus's window on the folder is loading it: it offers its "stop" action only then.
# Nautilus too busy to answer counts as loading.
loading() {
  local shown window state
  shown=$(gdbus call --session --timeout 10 --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 \
            --method org.freedesktop.DBus.Properties.Get org.freedesktop.FileManager1 OpenWindowsWithLocations) || return 0
  window=$(grep -o "'/org/gnome/Nautilus/window/[0-9]*': \['file://$1'\]" <<<"$shown" | cut -d"'" -f2 || true)
  [ -n "$window" ] || return 1
  state=$(gdbus call --session --timeout 10 --dest org.freedesktop.FileManager1 --object-path "$window" \
            --method org.gtk.Actions.Describe stop) || return 0
  [[ "$state" = "((true,"* ]]
}

# Nautilus selects the first new file in its window, and nothing else: it takes each file named
# as a request of its own, each selection replacing the one before (and crashes on several new
# files), so it is asked for one. The program asks again while Nautilus catches up with the new
# files, and after each load of the folder: the selection is read once the window is done
# loading and the program has stopped asking for a few seconds.
selects_a_new_file() {
  local folder=$1 ending=$2 before=$3 got= count=-1 quiet=0
  for _ in $(seq 240); do
    sleep 0.5
    [ "$(asked)" -eq "$count" ] && quiet=$((quiet + 1)) || { count=$(asked); quiet=0; }
    loading "$folder" && quiet=0
    [ "$count" -gt "$before" ] && [ "$quiet" -ge 8 ] && break
  done
  for _ in $(seq 10); do
    # Emptied first, so that a Ctrl+C that copies nothing reads as nothing.
    xclip -selection clipboard </dev/null
    got=$(copied_by_file_manager)
    [ "$(grep -c . <<<"$got")" -eq 1 ] && [[ "$got" = "$folder/"*"$ending" ]] && [ -e "$got" ] && return 0
  done
  pgrep -f "^nautilus $desk" >/dev/null || { echo "Nautilus ended:"; cat "$desk/nautilus.log"; exit 1; }
  echo "Nautilus selected $(grep -c . <<<"$got") files, not one new file in $folder:"
  head -5 <<<"$got"
  exit 1
}

# Asked at least once since the last choice, and every time for one file.
asked_for_one_file() {
  local before=$1 what=$2
  [ "$(asked)" -gt "$before" ] && [ "$(grep -c 'string "file://' "$calls")" -eq "$(asked)" ] ||
    { echo "Nautilus was not asked for one file at a time after $what:"; cat "$calls"; exit 1; }
}

# Waits until Nautilus is done loading the folder and has had next to nothing to do for half a
# second: held still then, the seconds it is held are all it loses, and a busy machine doesn't
# add the rest of its work to them. 30 s at most: a Nautilus too busy to answer counts as
# loading, and each look may take 10 s.
settle_nautilus() {
  local folder=$1 until=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$until" ] && loading "$folder"; do sleep 0.1; done
  wait_until_fm_idle
}

# Holds Nautilus still for a few seconds, as a loaded machine can keep it from its main loop:
# it answers neither keys nor D-Bus calls meanwhile.
stall_nautilus() {
  local pid
  pid=$(pgrep -of "^nautilus $desk")
  kill -STOP "$pid"
  (sleep "$1"; kill -CONT "$pid") &
}

# Each case: what the folder holds, how many, how the new files' names end, whether Nautilus is
# held still while the program reads its selection and while Nautilus reloads the folder once the
# new files are written (longer than it waits for an answer), and the way to the choice.
nth=0
while read -r kind n ending stalled route <&3; do
  "show_$kind" "$n"
  folder=$desk/$kind-$n
  windows=$(fm_windows)
  before=$(asked)
  nth=$((nth + 1))
  if [ "$stalled" = stalled ]; then
    settle_nautilus "$folder"
    stall_nautilus 4
  fi
  # shellcheck disable=SC2086 # the route is words
  choose "$nth" go $route
  wait_for_copies "$folder" "$n" "*$ending"
  if [ "$stalled" = stalled ]; then
    for _ in $(seq 40); do loading "$folder" && { stall_nautilus 12; break; }; sleep 0.1; done
  fi
  selects_a_new_file "$folder" "$ending" "$before"
  what="$route on $n $kind"
  [ "$(fm_windows)" -eq "$windows" ] || { echo "$what changed Nautilus's windows from $windows to $(fm_windows)."; exit 1; }
  asked_for_one_file "$before" "$what"
done 3<<'EOF'
notes 2 (copy).txt - Actions Duplicate
notes 300 (copy).txt - Actions Duplicate
pictures 300 .png stalled Convert Image PNG
EOF

mkdir -p "$desk/revealed"
for i in $(seq -w 1 300); do : >"$desk/revealed/file $i.txt"; done
windows=$(fm_windows)
"$QUILLFERN_SHOW_IN_FILE_MANAGER" reveal "$desk/revealed"/*.txt
sleep 3
[ "$(fm_windows)" -le $((windows + 1)) ] || { echo "A reveal of 300 files opened $(( $(fm_windows) - windows )) windows."; exit 1; }

stop_program
echo "Nautilus selected a new file of each choice in its window and opened none; a reveal opened one."
