#!/usr/bin/env bash
# Sweep: every choice the wheel offers each file of a folder (PDF, picture, archive, video and
# audio choices), run as the wheel runs it with a time-out, its results checked with the
# standard tools (qpdf --check and page counts, pdfinfo, vipsheader, Python's zipfile,
# ffprobe), and a table of what was made, refused and went wrong, with the median time against
# the standard tool. Exits 1 when a run hung, crashed, or called a broken or empty result done.
#   bench/sweep.sh FOLDER
# Environment: SWEEP_TIMEOUT (seconds per choice, default 60), SWEEP_WORK (scratch folder),
# QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
for tool in qpdf pdfinfo pdftoppm vips vipsheader convert gs ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
done
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern-sweep-choice >/dev/null
work=${SWEEP_WORK:-$(mktemp -d)}
trap '[ -n "${SWEEP_WORK:-}" ] || rm -rf "$work"' EXIT
exec python3 "$root/bench/sweep.py" "$build/bench/sweep/quillfern-sweep-choice" "$1" --work "$work"
