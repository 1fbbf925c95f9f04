#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test with ctest. Tests that
# need a display get a private Xvfb; tests that need a session bus get a private one
# (scripts/test_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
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

. scripts/test_env.sh
trap test_env_cleanup EXIT
tree_ctest "${QUILLFERN_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" "$@"
if [ "$sanitize" = 1 ]; then
  # The page tests drive Chromium for minutes and add nothing the unit tests under the
  # sanitizers don't.
  echo "Under AddressSanitizer and UndefinedBehaviorSanitizer:"
  tree_ctest "$sanitize_dir" --output-on-failure -j "$(nproc)" -E '^pages_' "$@"
  echo "The GTK program and its windows under AddressSanitizer and UndefinedBehaviorSanitizer:"
  tree_ctest "$sanitize_gtk_dir" --output-on-failure -j "$(nproc)" -L gtk "$@"
fi
