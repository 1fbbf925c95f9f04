# Sourced by the desktop tests and benchmarks that look for windows.
# The windows `xdotool search ARGS...` finds, one id a line; fails when it finds none. A window
# that closes while xdotool looks through the windows (a clipboard holder: some runs make several
# a second) ends it with an X error, as if none matched: such a search is made again.
find_windows() {
  local found
  for _ in $(seq 20); do
    found=$(xdotool search "$@" 2>&1) || true
    grep -q "X Error" <<<"$found" || break
  done
  grep -E '^[0-9]+$' <<<"$found"
}
