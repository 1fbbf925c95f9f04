#!/usr/bin/env bash
# Runs a command on a desktop of its own: a private X server with a window manager (openbox),
# so it shares neither the clipboard nor the keyboard with other tests.
set -euo pipefail
for tool in Xvfb openbox xclip xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
pids=()
trap 'signal_own TERM "${pids[@]}"' EXIT
source "$(dirname "$0")/private_x.sh"
pids+=("$private_x_pid")
start_window_manager
pids+=("$window_manager_pid")
# A test may hold the window manager still, to see the desktop while it lags behind.
export QUILLFERN_WINDOW_MANAGER_PID=$window_manager_pid
"$@"
