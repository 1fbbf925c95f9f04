#!/usr/bin/env bash
# Configures and builds Quillfern (and its tests) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFERN_BUILD_DIR:-build}
# QUILLFERN_CMAKE_ARGS adds settings (the sanitizer build uses it).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} ${QUILLFERN_CMAKE_ARGS:-} >/dev/null
# QUILLFERN_BUILD_TARGET builds one target (and what it needs) instead of everything.
cmake --build "$build" -j "$(nproc)" ${QUILLFERN_BUILD_TARGET:+--target "$QUILLFERN_BUILD_TARGET"}
