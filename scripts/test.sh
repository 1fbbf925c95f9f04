#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test with ctest. Tests that
# need a display get a private Xvfb; tests that need a session bus get a private one.
set -euo pipefail
cd "$(dirname "$0")/.."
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
export QUILLFERN_TEST_ARTIFACTS=${QUILLFERN_TEST_ARTIFACTS:-$PWD/build/artifacts}
mkdir -p "$QUILLFERN_TEST_ARTIFACTS"
cd "${QUILLFERN_BUILD_DIR:-build}"
dbus-run-session -- ctest --output-on-failure -j "$(nproc)" "$@"
