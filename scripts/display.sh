# Sourced by the scripts that need an X display: without $DISPLAY, starts a private Xvfb on the
# first free number from :90 and exports DISPLAY; its pid is in $xvfb_pid (empty when the
# caller's display is used). The caller kills it on exit.
xvfb_pid=
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 130); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=:$n
    for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    break
  done
fi
