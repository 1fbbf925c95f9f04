# Sourced by the tests that want a desktop of their own with a window manager (openbox): a
# private X server, session bus and home for the program (lib.sh), all ended on exit. A test
# adds the pids of what it starts to desk_pids, and names further programs it needs in
# more_tools before sourcing this.
[ -n "${DISPLAY:-}" ] || { echo "No DISPLAY: skipped."; exit 77; }
for tool in Xvfb openbox xdotool xprop xmessage dbus-daemon ${more_tools:-}; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
source "$(dirname "${BASH_SOURCE[0]}")/private_x.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
desk_pids=("$private_x_pid")
start_private_bus
export NO_AT_BRIDGE=1
trap 'cleanup; signal_own TERM "${desk_pids[@]}"' EXIT
start_window_manager
desk_pids+=("$window_manager_pid")
