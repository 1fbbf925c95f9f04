# Sourced by the benchmarks that run the real program: a private Xvfb with openbox, a private
# home with its XDG folders in a temporary folder ($work), and a private session bus. The pids
# the caller adds to $pids are killed on exit, and $work removed. The program is $program:
# QUILLFERN_PROGRAM (another build, to compare) or the one in the build folder, built first.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
program=${QUILLFERN_PROGRAM:-$build/src/app/quillfern}
[ -n "${QUILLFERN_PROGRAM:-}" ] || cmake --build "$build" --target quillfern >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Those this shell started are waited for, so none writes into $work as it goes.
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/tests/desktop/private_x.sh"
pids+=("$private_x_pid")
start_window_manager
pids+=("$window_manager_pid")
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
export NO_AT_BRIDGE=1
# No gvfs daemons: their FUSE mount in the runtime folder would outlive the run.
export GIO_USE_VFS=local
data=$XDG_DATA_HOME/com.brambold.app
now_ms() { date +%s%3N; }
# The median of the times given, then all of them: "250 (243 251 260)".
median_of() {
  echo "$(printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p") ($*)"
}
