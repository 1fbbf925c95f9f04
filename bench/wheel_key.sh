#!/usr/bin/env bash
# Wheel key benchmark: the time from the wheel key going down to the wheel's first frame, with
# 1 and with 1,000 files selected in PCManFM, on a private X server with a window manager (the
# desktop of the file-manager tests). Median of RUNS presses each (default 30). Goals: under
# 150 ms for 1 file, under 250 ms for 1,000.
# Environment: RUNS, QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
runs=${RUNS:-30}
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern wheel_key_presses fake_services >/dev/null
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
presses=$build/tests/desktop/wheel_key_presses

set -- "$build/src/app/quillfern"
source "$root/tests/desktop/file_manager_lib.sh"
start_program --hidden
wait_for_log "bridge: main settings_get ok" 120

for count in 1 1000; do
  show_notes "$count"
  printf '%5s selected: ' "$count"
  "$presses" "$runs"
done
stop_program
