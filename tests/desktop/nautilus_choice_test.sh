# After a choice on Nautilus's selection, Nautilus selects a new file in the window that shows
# their folder: for a choice that makes 2 files and one that makes 300 (Nautilus then reloads the
# folder as the new files arrive), it is asked for one file at a time, its windows stay as they
# were, it keeps running, and once the program is done asking, Nautilus's own Ctrl+C copies that
# new file alone.
# A reveal the user asks for, of 300 files in a folder no window shows, opens one window.
fm_program=nautilus
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_SHOW_IN_FILE_MANAGER:?}"
command -v dbus-monitor >/dev/null || { echo "dbus-monitor is not installed (scripts/install-deps.sh)"; exit 1; }

calls=$desk/calls.log
dbus-monitor --session "type='method_call',interface='org.freedesktop.FileManager1',member='ShowItems'" >"$calls" 2>&1 &
desk_pids+=("$!")

start_program --hidden
wait_for_log "bridge: main settings_get ok" 90

asked() { grep -c 'member=ShowItems' "$calls" || true; }

# Nautilus selects the first new file in its window, and nothing else: it takes each file named
# as a request of its own, each selection replacing the one before (and crashes on several new
# files), so it is asked for one. The program asks again while Nautilus catches up with the new
# files: the selection is read once it has stopped asking for a few seconds.
selects_a_new_file() {
  local folder=$1 pattern=$2 before=$3 got= count=-1 quiet=0
  for _ in $(seq 120); do
    sleep 0.5
    [ "$(asked)" -eq "$count" ] && quiet=$((quiet + 1)) || { count=$(asked); quiet=0; }
    [ "$count" -gt "$before" ] && [ "$quiet" -ge 8 ] && break
  done
  for _ in $(seq 10); do
    # Emptied first, so that a Ctrl+C that copies nothing reads as nothing.
    xclip -selection clipboard </dev/null
    got=$(copied_by_file_manager)
    [ "$(grep -c . <<<"$got")" -eq 1 ] && [[ "$got" = "$folder/"$pattern ]] && [ -e "$got" ] && return 0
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

nth=0
for n in 2 300; do
  show_notes "$n"
  windows=$(fm_windows)
  before=$(asked)
  nth=$((nth + 1))
  choose "$nth" go Actions Duplicate
  wait_for_copies "$desk/notes-$n" "$n"
  selects_a_new_file "$desk/notes-$n" "* (copy).txt" "$before"
  [ "$(fm_windows)" -eq "$windows" ] || { echo "Duplicating $n notes changed Nautilus's windows from $windows to $(fm_windows)."; exit 1; }
  asked_for_one_file "$before" "duplicating $n notes"
done

mkdir -p "$desk/revealed"
for i in $(seq -w 1 300); do : >"$desk/revealed/file $i.txt"; done
windows=$(fm_windows)
"$QUILLFERN_SHOW_IN_FILE_MANAGER" reveal "$desk/revealed"/*.txt
sleep 3
[ "$(fm_windows)" -le $((windows + 1)) ] || { echo "A reveal of 300 files opened $(( $(fm_windows) - windows )) windows."; exit 1; }

stop_program
echo "Nautilus selected a new file of each choice in its window and opened none; a reveal opened one."
