#!/usr/bin/env bash
# Installs what Quillfern needs, builds it and starts it. Extra arguments go to the program
# (for example --hidden).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/src/app/quillfern "$@"
