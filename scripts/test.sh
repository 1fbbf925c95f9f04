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
# The unit tests and the fuzz targets again under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a folder of their own that later runs reuse (QUILLFERN_SANITIZER_RUN=0 leaves them out).
# Each fuzz target runs QUILLFERN_FUZZ_SECONDS (10 by default; give it more locally). The real
# GTK program and the tests of its windows (label "gtk") are built in a second folder, as
# anything linking WebKit goes without the vptr check that the first keeps.
sanitize=${QUILLFERN_SANITIZER_RUN:-1}
sanitize_dir=${QUILLFERN_SANITIZER_BUILD_DIR:-build-sanitize}
sanitize_gtk_dir=${sanitize_dir}-gtk
if [ "$sanitize" = 1 ]; then
  QUILLFERN_BUILD_DIR=$sanitize_dir \
    QUILLFERN_CMAKE_ARGS="-DQUILLFERN_SANITIZE=ON -DQUILLFERN_BENCH=OFF -DQUILLFERN_DESKTOP=OFF -DQUILLFERN_FUZZ_SECONDS=${QUILLFERN_FUZZ_SECONDS:-10}" \
    scripts/build.sh
  QUILLFERN_BUILD_DIR=$sanitize_gtk_dir QUILLFERN_BUILD_TARGET=gtk_checks \
    QUILLFERN_CMAKE_ARGS="-DQUILLFERN_SANITIZE=ON -DQUILLFERN_BENCH=OFF -DQUILLFERN_DESKTOP=ON" \
    scripts/build.sh
fi

. scripts/display.sh
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
# No test reaches the user's own folders: every XDG folder is a fresh one of this run.
xdg_root=$(mktemp -d)
trap 'cleanup; rm -rf "$xdg_root"' EXIT
mkdir -m 700 "$xdg_root/data" "$xdg_root/config" "$xdg_root/cache" "$xdg_root/runtime"
export XDG_DATA_HOME=$xdg_root/data XDG_CONFIG_HOME=$xdg_root/config XDG_CACHE_HOME=$xdg_root/cache
export XDG_RUNTIME_DIR=$xdg_root/runtime
export QUILLFERN_TEST_ARTIFACTS=${QUILLFERN_TEST_ARTIFACTS:-$PWD/build/artifacts}
mkdir -p "$QUILLFERN_TEST_ARTIFACTS"
bus_config=$root/tests/support/session-bus.conf
(cd "${QUILLFERN_BUILD_DIR:-build}" &&
  dbus-run-session --config-file="$bus_config" -- ctest --output-on-failure -j "$(nproc)" "$@")
if [ "$sanitize" = 1 ]; then
  # The page tests drive Chromium for minutes and add nothing the unit tests under the
  # sanitizers don't. GTK and fontconfig keep memory to the end on purpose, so leaks are not
  # reported.
  echo "Under AddressSanitizer and UndefinedBehaviorSanitizer:"
  # Instrumented frames are two to three times larger: the same depth of nesting needs a larger
  # stack than the plain build (glibc gives new threads this size too).
  ulimit -s 65536
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd "$sanitize_dir" &&
    dbus-run-session --config-file="$bus_config" -- ctest --output-on-failure -j "$(nproc)" -E '^pages_' "$@")
  echo "The GTK program and its windows under AddressSanitizer and UndefinedBehaviorSanitizer:"
  # The program's own crash report would take a fatal signal from the sanitizer, whose report
  # says where it happened.
  (cd "$sanitize_gtk_dir" && export ASAN_OPTIONS=$ASAN_OPTIONS:allow_user_segv_handler=0 &&
    dbus-run-session --config-file="$bus_config" -- ctest --output-on-failure -j "$(nproc)" -L gtk "$@")
fi
