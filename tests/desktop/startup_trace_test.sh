# With the start-up trace on, the web engine's steps are in it, its web process's launch among
# them, and nothing the program asks of the web engine draws a warning.
source "$(dirname "$0")/lib.sh"

export QUILLFERN_STARTUP_TRACE="$root/trace"
start_program --hidden
# The pages' scripts run in the web process: it was launched before the first command came.
wait_for_log "bridge: main settings_get ok"
grep -q " web process launched$" "$QUILLFERN_STARTUP_TRACE" ||
  { echo "The trace has no launch of the web process:"; cat "$QUILLFERN_STARTUP_TRACE"; exit 1; }
if grep "is invalid for instance" "$program_log"; then
  echo "The start-up trace drew warnings."
  exit 1
fi
stop_program
echo "Start-up trace test passed"
