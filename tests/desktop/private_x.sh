# Sourced by the tests and benchmarks that want an X server of their own (nothing of the shared
# one, no lock on its keyboard needed): starts Xvfb on a free display number and exports DISPLAY;
# its pid is in $private_x_pid. The caller kills it on exit.
unset DISPLAY
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/display.sh"
private_x_pid=$xvfb_pid
