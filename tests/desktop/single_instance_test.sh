# One copy per user and display: a second start shows the running copy's main window (or,
# with --hidden, nothing) and ends at once; the running copy goes on alone.
source "$(dirname "$0")/lib.sh"

start_program --hidden
wait_for_log "bridge: main settings_get ok"
[ -z "$(window_of "Quillfern" --onlyvisible)" ] || { echo "--hidden showed the main window."; exit 1; }

# Its own folders: it is the same user and display all the same.
second() {
  local run="$root/second$RANDOM"
  mkdir -p "$run/home" "$run/data" "$run/config" "$run/runtime"
  chmod 700 "$run/runtime"
  local code=0
  HOME="$run/home" XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime" \
    timeout 60 "$program" "$@" >"$run/out" 2>&1 || code=$?
  [ "$code" -eq 0 ] || { echo "The second start ended with $code:"; cat "$run/out"; exit 1; }
}

second --hidden
kill -0 "$program_pid" || { echo "The first copy ended."; exit 1; }
[ -z "$(window_of "Quillfern" --onlyvisible)" ] || { echo "A hidden second start showed the window."; exit 1; }

second
for _ in $(seq 100); do [ -n "$(window_of "Quillfern" --onlyvisible)" ] && break; sleep 0.1; done
[ -n "$(window_of "Quillfern" --onlyvisible)" ] || { echo "The second start didn't show the first's window."; exit 1; }
stop_program
echo "Single-instance test passed"
