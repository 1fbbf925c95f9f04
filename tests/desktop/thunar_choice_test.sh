# After a choice on Thunar's selection: Thunar can't select files in a window it already has
# (its D-Bus services answer with new windows), so a choice that makes 2 files and one that
# makes 300 leave its windows as they were, and no other program starts. Escape while the wheel
# is open closes it: nothing runs when the key is let go, and the keyboard is Thunar's again. A
# reveal the user asks for, of 300 files in one folder, opens one window.
fm_program=thunar
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_SHOW_IN_FILE_MANAGER:?}"

start_program --hidden
wait_for_log "bridge: main settings_get ok"

same_windows() {
  # The selection is tried for 1.2 s; a window opened for it would show by then.
  sleep 2
  [ "$(fm_windows)" -eq "$1" ] || { echo "$2 changed Thunar's windows from $1 to $(fm_windows)."; exit 1; }
}

show_notes 2
windows=$(fm_windows)
choose 1 go Actions Duplicate
wait_for_copies "$desk/notes-2" 2
same_windows "$windows" "Duplicating 2 notes"

show_notes 300
windows=$(fm_windows)
choose 2 go Actions Duplicate
wait_for_copies "$desk/notes-300" 300
same_windows "$windows" "Duplicating 300 notes"
[ "$(grep -c "Notify ('Quillfern'" "$services_log")" -eq 2 ] || { echo "Not one notification per choice:"; service_calls; exit 1; }

# Escape over Duplicate: the wheel closes, and letting go runs nothing.
xdotool windowactivate --sync "$fm_window"
choose 3 escape Actions Duplicate
for _ in $(seq 200); do wheel_shown || break; sleep 0.1; done
! wheel_shown || { echo "Escape left the wheel shown."; exit 1; }
sleep 2
[ -z "$(find "$desk/notes-300" -name '* (copy 2).txt')" ] || { echo "The choice ran after Escape."; exit 1; }
[ "$(grep -c "Notify ('Quillfern'" "$services_log")" -eq 2 ] || { echo "Something ran after Escape:"; service_calls; exit 1; }
# The keyboard is Thunar's again: its own Ctrl+C copies the selection it kept.
[ "$(copied_by_file_manager | grep -c .)" -eq 300 ] || { echo "Thunar's keyboard or selection is not as it was."; exit 1; }

# A reveal of 300 files of a folder no window shows: one window, not one per file.
mkdir -p "$desk/revealed"
for i in $(seq -w 1 300); do : >"$desk/revealed/file $i.txt"; done
windows=$(fm_windows)
"$QUILLFERN_SHOW_IN_FILE_MANAGER" reveal "$desk/revealed"/*.txt
sleep 3
[ "$(fm_windows)" -le $((windows + 1)) ] || { echo "A reveal of 300 files opened $(( $(fm_windows) - windows )) windows."; exit 1; }

stop_program
echo "Choices on Thunar's selection opened no window; Escape cancelled; a reveal opened one window."
