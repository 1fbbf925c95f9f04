# Sourced by the scripts that need an X display: without $DISPLAY, starts a private Xvfb on a
# free display number (Xvfb picks it, so runs side by side never share one) and exports DISPLAY;
# its pid is in $xvfb_pid (empty when the caller's display is used). The caller kills it on exit.
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  xvfb_number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$xvfb_number" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do
    [ -s "$xvfb_number" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  xvfb_display=$(tr -dc 0-9 <"$xvfb_number")
  rm -f "$xvfb_number"
  [ -n "$xvfb_display" ] || { echo "Xvfb didn't start" >&2; exit 1; }
  export DISPLAY=":$xvfb_display"
fi
