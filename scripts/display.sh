# Sourced by the scripts that need an X display: without $DISPLAY, starts a private Xvfb on a
# free display number (runs side by side never share one) and exports DISPLAY
# and XAUTHORITY. The server lets in only clients holding this run's cookie: another program on
# the machine that finds its socket can't type into it, focus its windows or take its clipboard.
# Its pid is in $xvfb_pid (empty when the caller's display is used); the caller kills it on
# exit, which also removes the cookie. QUILLFERN_SCREEN sets its screen (default 1280x800x24).
#
# The server never resets: by default it starts over whenever its last client leaves, and a client
# that connects just then is dropped ("unable to open display"). Between two tests on the shared
# server that is the next test's first X program, as one test's last window closes.
. "$(dirname "${BASH_SOURCE[0]}")/own_processes.sh"
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  # The number is drawn at random from thousands rather than left to Xvfb, which takes the
  # lowest free one: a server ending on a number leaves it free before it removes its socket,
  # and one started on that number just then could lose its socket to it and take no clients.
  # A number in use ends the server at once, and another is drawn.
  xvfb_display=
  for _ in $(seq 20); do
    xvfb_dir=$(mktemp -d)
    xvfb_cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    # The server reads this file at its start. The cookie is written once, before the start, for
    # any display (family "wild", no number), so nothing rewrites the file while the server may
    # read it: read then, it would hold no cookie and shut every client out.
    : >"$xvfb_dir/Xauthority"
    echo "ffff 0000  0000  0012 $(printf MIT-MAGIC-COOKIE-1 | od -An -tx1 | tr -d ' \n') 0010 $xvfb_cookie" |
      xauth -q -f "$xvfb_dir/Xauthority" nmerge -
    (
      trap 'kill "$server" 2>/dev/null; wait "$server"; rm -rf "$xvfb_dir"; exit 0' TERM INT HUP
      Xvfb ":$((1000 + RANDOM % 30000))" -displayfd 3 -auth "$xvfb_dir/Xauthority" -screen 0 "${QUILLFERN_SCREEN:-1280x800x24}" \
        -nolisten tcp -noreset 3>"$xvfb_dir/number" &
      server=$!
      wait "$server"
      rm -rf "$xvfb_dir"
    ) >/dev/null 2>&1 &
    xvfb_pid=$!
    # The server tells its number once it takes clients, on a line of its own: read before the
    # newline, the number could be cut short.
    for _ in $(seq 600); do
      [ "$(tail -c1 "$xvfb_dir/number" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 0a ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    xvfb_display=$(tr -dc 0-9 <"$xvfb_dir/number" 2>/dev/null || true)
    [ -n "$xvfb_display" ] && break
    signal_own TERM "$xvfb_pid"
    wait "$xvfb_pid" 2>/dev/null || true
  done
  [ -n "$xvfb_display" ] || { echo "Xvfb didn't start" >&2; exit 1; }
  export DISPLAY=":$xvfb_display" XAUTHORITY="$xvfb_dir/Xauthority"
  unset xvfb_cookie
fi
