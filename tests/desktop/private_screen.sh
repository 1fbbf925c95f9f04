#!/usr/bin/env bash
# Runs a command on an X server of its own with no window manager, on the screen
# QUILLFERN_SCREEN asks for (private_x.sh): every window stands where its program puts it.
set -euo pipefail
pids=()
trap 'signal_own TERM "${pids[@]}"' EXIT
source "$(dirname "$0")/private_x.sh"
pids+=("$private_x_pid")
"$@"
