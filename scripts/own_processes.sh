# Sourced by the scripts that start programs and end them by number on their way out.
#
#   signal_own SIGNAL PID...   sends SIGNAL to those of PID... that are still children of the
#                              shell running it (a subshell is a shell of its own: $BASHPID)
#
# A process that has ended gives its number back, and on a busy machine the next program started
# anywhere may get it within seconds. Killed by number, that stranger ends instead: a command of
# another test, whose script then stops without a word.
signal_own() {
  local signal=$1 pid stat ppid
  shift
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    # The parent is the second field after the command's name, which ends in the last ") ".
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -r _ ppid _ <<<"${stat##*) }"
    if [ "$ppid" = "$BASHPID" ]; then kill "-$signal" "$pid" 2>/dev/null || true; fi
  done
  return 0
}
