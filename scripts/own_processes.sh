# Sourced by the scripts that start programs and end them by number on their way out.
#
#   signal_own SIGNAL PID...   sends SIGNAL to those of PID... that are still children of the
#                              shell running it (a subshell is a shell of its own: $BASHPID)
#
# A process that has ended gives its number back, and on a busy machine the next program started
# anywhere may get it within seconds. Killed by number, that stranger ends instead: a command of
# another test, whose script then stops without a word.
signal_own() {
  local signal=$1 pid
  shift
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    if [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$BASHPID" ]; then
      kill "-$signal" "$pid" 2>/dev/null || true
    fi
  done
  return 0
}
