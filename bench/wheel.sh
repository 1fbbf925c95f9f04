#!/usr/bin/env bash
# Times opening the wheel in the real window: show_wheel to the page's first frame, median of 50
# openings (RUNS to change). Goal: under 50 ms. Uses $DISPLAY, or a private Xvfb without one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFERN_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillfern_wheel_bench >/dev/null
driver=$build/bench/wheel/quillfern_wheel_bench

xvfb_pid=
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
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
work=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/quillfern-wheel-bench.XXXXXX")
trap 'rm -rf "$work"; [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config "$driver" "${RUNS:-50}"
echo "goal: under 50 ms"
