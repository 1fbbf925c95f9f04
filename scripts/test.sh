#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test with ctest. Tests that
# need a display get a private Xvfb; tests that need a session bus get a private one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
if [ -f tests/pages/package.json ]; then
  (cd tests/pages && npm install --no-audit --no-fund --loglevel=error >/dev/null)
fi
scripts/build.sh

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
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
# No test reaches the user's own folders: every XDG folder is a fresh one of this run.
xdg_root=$(mktemp -d)
trap 'cleanup; rm -rf "$xdg_root"' EXIT
mkdir -m 700 "$xdg_root/data" "$xdg_root/config" "$xdg_root/cache" "$xdg_root/runtime"
export XDG_DATA_HOME=$xdg_root/data XDG_CONFIG_HOME=$xdg_root/config XDG_CACHE_HOME=$xdg_root/cache
export XDG_RUNTIME_DIR=$xdg_root/runtime
export QUILLFERN_TEST_ARTIFACTS=${QUILLFERN_TEST_ARTIFACTS:-$PWD/build/artifacts}
mkdir -p "$QUILLFERN_TEST_ARTIFACTS"
cd "${QUILLFERN_BUILD_DIR:-build}"
dbus-run-session --config-file="$root/tests/support/session-bus.conf" -- ctest --output-on-failure -j "$(nproc)" "$@"
