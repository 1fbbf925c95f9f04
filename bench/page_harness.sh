# Sourced by the page benchmarks: builds the page harness (and the tree, the first time),
# installs the browser tests' packages, and exports QUILLFERN_HARNESS. Run from the project folder.
build=${QUILLFERN_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || scripts/build.sh >/dev/null
cmake --build "$build" --target quillfern-harness >/dev/null
(cd tests/pages && [ -d node_modules/playwright-core ] || npm install --no-audit --no-fund --loglevel=error >/dev/null)
export QUILLFERN_HARNESS=${QUILLFERN_HARNESS:-$PWD/$build/src/app/quillfern-harness}
