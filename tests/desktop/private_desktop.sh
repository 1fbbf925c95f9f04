#!/usr/bin/env bash
# Runs a command on a desktop of its own: a private X server with a window manager (openbox),
# so it shares neither the clipboard nor the keyboard with other tests.
set -euo pipefail
for tool in Xvfb openbox xclip xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for n in $(seq 150 250); do
  { [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ]; } && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; kill -0 "$xvfb" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$xvfb" 2>/dev/null || continue  # another test took the number first
  pids+=("$xvfb")
  export DISPLAY=":$n"
  break
done
[ -n "${DISPLAY:-}" ] || { echo "No free X display number"; exit 1; }
openbox --sm-disable >/dev/null 2>&1 &
pids+=("$!")
# The window manager is up once it names itself on the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.05
done
"$@"
