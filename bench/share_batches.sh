#!/usr/bin/env bash
# A PC's two batches 3 s apart, told by the real program: the program (PC-B) on a private Xvfb
# with openbox (bench/desktop_session.sh), started hidden with sharing on, in a network namespace
# of its own on a LAN of namespaces (bench/share/lan.sh, needs root), its home on a 4 GB tmpfs;
# the sender (PC-A) is a second copy of the program in its own namespace, the page harness (the
# real dispatcher on the headless platform), sending through its real send path to another PC.
# PC-A sends one 500 MB file, and 3 s after that send began 500 small files; PC-B's notices are
# recorded by the notification server of the desktop tests (fake_services) on a private session
# bus, its main window's mappings are read from the X server, and the user closes the window
# after each notice has shown it (bench/share/batches_told.py). Both copies are started afresh
# for each of RUNS runs (default 5). Goal: both batches told (singly, or the second gathered
# into a notice once the 30 s notice gap has passed) and the window shown for each notice, RUNS
# of RUNS.
# Environment: RUNS, QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build's
# program as PC-B; PC-A and the notification server come from QUILLFERN_BUILD_DIR).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
source "$root/bench/share/lan.sh"
cmake --build "$build" --target quillfern-harness fake_services >/dev/null
runs=$work/runs
mkdir -p "$runs"
mount -t tmpfs -o size=4g,mode=0700 quillfern-batches "$runs"
trap 'lan_del; umount -l "$runs"; cleanup' EXIT
# The program reaches this bus from its namespace by a path: an abstract socket, the bus's
# default, belongs to the network namespace it was made in.
pids+=("$(dbus-daemon --config-file="$root/tests/support/session-bus.conf" --address="unix:path=$work/bus" \
  --fork --print-pid=1)")
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
ns=qfbat$$
lan_make "${ns}s" 10.84.0 "${ns}a" "${ns}b"
# The program announces itself to the limited broadcast address, which needs a way out.
ip -n "${ns}b" route add default dev "v${ns}b"
python3 "$root/bench/share/batches_told.py" "$program" "$build/src/app/quillfern-harness" \
  "$build/tests/desktop/fake_services" "${ns}a" "${ns}b" 10.84.0.255 "$work" "${RUNS:-5}"
