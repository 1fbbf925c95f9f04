# Nautilus selects a choice's outputs in the window that already shows their folder: asked as
# the program asks after a choice, for 2 new files and for 300, it is asked once each time with
# every file, and its windows stay as they were. A reveal the user asks for, of 300 files in a
# folder no window shows, opens one window.
fm_program=nautilus
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_SHOW_IN_FILE_MANAGER:?}"
command -v dbus-monitor >/dev/null || { echo "dbus-monitor is not installed (scripts/install-deps.sh)"; exit 1; }

folder=$desk/made
mkdir -p "$folder"
: >"$folder/source.txt"
show_folder "$folder"
# Nautilus lists the folder as shown only once its window has loaded it.
for _ in $(seq 100); do
  gdbus call --session -d org.freedesktop.FileManager1 -o /org/freedesktop/FileManager1 \
    -m org.freedesktop.DBus.Properties.Get org.freedesktop.FileManager1 OpenWindowsWithLocations 2>/dev/null |
    grep -q "file://$folder'" && break
  sleep 0.1
done

calls=$desk/calls.log
dbus-monitor --session "type='method_call',interface='org.freedesktop.FileManager1',member='ShowItems'" >"$calls" 2>&1 &
desk_pids+=("$!")
sleep 0.5

windows=$(fm_windows)
asked=0
for n in 2 300; do
  made=()
  for i in $(seq -w 1 "$n"); do
    : >"$folder/made-$n-$i.txt"
    made+=("$folder/made-$n-$i.txt")
  done
  "$QUILLFERN_SHOW_IN_FILE_MANAGER" select "${made[@]}"
  asked=$((asked + 1))
  sleep 2
  [ "$(fm_windows)" -eq "$windows" ] || { echo "Selecting $n files changed Nautilus's windows from $windows to $(fm_windows)."; exit 1; }
  [ "$(grep -c 'member=ShowItems' "$calls")" -eq "$asked" ] || { echo "Nautilus was not asked once for $n files:"; cat "$calls"; exit 1; }
  [ "$(grep -c "string \"file://$folder/made-$n-" "$calls")" -eq "$n" ] || { echo "Not every one of $n files was named:"; cat "$calls"; exit 1; }
done

mkdir -p "$desk/revealed"
for i in $(seq -w 1 300); do : >"$desk/revealed/file $i.txt"; done
"$QUILLFERN_SHOW_IN_FILE_MANAGER" reveal "$desk/revealed"/*.txt
sleep 3
[ "$(fm_windows)" -le $((windows + 1)) ] || { echo "A reveal of 300 files opened $(( $(fm_windows) - windows )) windows."; exit 1; }

echo "Nautilus was asked once per choice, with every file, and opened no window; a reveal opened one."
