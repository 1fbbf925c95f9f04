#!/usr/bin/env bash
# The window's loop of the real program while its Share page is open with 2,000 batches waiting
# (QUILLFERN_STRANGERS=pagestall bench/share_strangers.sh runs it): the program on a private Xvfb
# with openbox (bench/desktop_session.sh), sharing on, in a network namespace of its own on a LAN
# of namespaces (bench/share/lan.sh, needs root); 250 addresses on its loopback each leave 8
# one-byte batches waiting (the program raises its Share page as they come), Home and Share are
# clicked, and a PC sends 1 MB from a fresh address five times, accepted from the page as its line
# shows (bench/share/page_stall.py). Goals: each accepted under 2 s from the send; no gap of the
# window's loop over 50 ms while the page is open.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
source "$root/bench/share/lan.sh"
trap 'lan_del; cleanup' EXIT
ns=qfstall$$
lan_make "${ns}s" 10.81.0 "$ns"
mkdir -p "$data"
echo '{"enabled": true, "devices": []}' >"$data/share.json"
echo "pagestall: load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/share/page_stall.py" "$program" "$ns" "$work"
