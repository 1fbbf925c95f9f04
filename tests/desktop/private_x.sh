# Sourced by the tests and benchmarks that want an X server of their own (nothing of the shared
# one, no lock on its keyboard needed): starts Xvfb on the first free number from :150 and
# exports DISPLAY; its pid is in $private_x_pid. The caller kills it on exit.
private_x_pid=
for n in $(seq 150 250); do
  { [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; } && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  private_x_pid=$!
  for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; kill -0 "$private_x_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$private_x_pid" 2>/dev/null || { private_x_pid=; continue; }  # another took the number first
  export DISPLAY=":$n"
  break
done
[ -n "$private_x_pid" ] || { echo "No free X display number"; exit 1; }
