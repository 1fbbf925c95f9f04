#!/usr/bin/env bash
# Installs what building and running Quillfern need (not the tests' tools), builds it and starts
# it. Extra arguments go to the program (for example --hidden).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only the program: its pages are packed into it, and the tests are built by scripts/test.sh.
QUILLFERN_BUILD_TARGET=quillfern scripts/build.sh
exec "${QUILLFERN_BUILD_DIR:-build}/src/app/quillfern" "$@"
