# Sourced by the tests and benchmarks that want an X server of their own (nothing of the shared
# one, no lock on its keyboard needed): starts Xvfb on a free display number and exports DISPLAY;
# its pid is in $private_x_pid. The caller kills it on exit. Xvfb picks the number itself
# (-displayfd), so tests starting side by side never share a server.
private_x_pid=
private_x_number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$private_x_number" >/dev/null 2>&1 &
private_x_pid=$!
for _ in $(seq 200); do
  [ -s "$private_x_number" ] && break
  kill -0 "$private_x_pid" 2>/dev/null || break
  sleep 0.05
done
private_x_display=$(tr -dc 0-9 <"$private_x_number")
rm -f "$private_x_number"
[ -n "$private_x_display" ] || { echo "Xvfb didn't start"; exit 1; }
export DISPLAY=":$private_x_display"
