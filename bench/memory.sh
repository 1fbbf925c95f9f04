#!/usr/bin/env bash
# Peak memory of picture batches whose files would each decode to far more than they weigh:
# a 16-bit 16384 x 16384 TIFF and a 16384 x 16384 GIF of a few hundred KB, four of each, which
# are too large; four 12000 x 12000 JPEGs, each just within the bound, which the workers must take
# in turn; and eight ordinary 12-megapixel photos. Every batch must stay under 1.5 GB; the
# pictures too large to hold fail with their sentence and the others convert.
#   budget  "kb:500"  JPEG of at most 500 KB
#   shrink  "w:1920"
# Environment: BENCH_DIR (default build/bench-memory), QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
work=$(realpath -m "${BENCH_DIR:-$build/bench-memory}")
command -v vips >/dev/null || { echo "missing vips (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern-bench-pictures quillfern-bench-make-photos >/dev/null
batch=$build/bench/pictures/quillfern-bench-pictures

files=$work/files
if [ ! -f "$files/.complete" ]; then
  echo "Making the pictures in $files ..."
  rm -rf "$files" && mkdir -p "$files"
  "$build/bench/pictures/quillfern-bench-make-photos" "$files" 8
  vips black "$files/deep.v" 16384 16384 --bands 3
  vips cast "$files/deep.v" "$files/deep16.v" ushort
  vips tiffsave "$files/deep16.v" "$files/deep-1.tif" --compression deflate
  vips black "$files/flat.v" 16384 16384 --bands 3
  vips gifsave "$files/flat.v" "$files/wide-1.gif"
  vips black "$files/near.v" 12000 12000 --bands 3
  vips jpegsave "$files/near.v" "$files/near-1.jpg"
  rm -f "$files"/*.v
  for n in 2 3 4; do
    cp "$files/deep-1.tif" "$files/deep-$n.tif"; cp "$files/wide-1.gif" "$files/wide-$n.gif"
    cp "$files/near-1.jpg" "$files/near-$n.jpg"
  done
  touch "$files/.complete"
fi
printf 'hostile files: TIFF %s bytes, GIF %s bytes, JPEG %s bytes\n' "$(stat -c %s "$files/deep-1.tif")" \
  "$(stat -c %s "$files/wide-1.gif")" "$(stat -c %s "$files/near-1.jpg")"

for job in budget shrink; do
  rm -rf "$work/run" && mkdir -p "$work/run"
  for f in "$files"/*; do [ "$(basename "$f")" = .complete ] || ln "$f" "$work/run/"; done
  # The batch reports its failures (the pictures too large) with a non-zero status.
  read -r wall peak < <(python3 "$root/bench/peak.py" sh -c "\"$batch\" $job \"$work/run\" > \"$work/$job.log\"; true")
  printf '%-8s peak %5s MB (goal under 1500)   %5s s   %s\n' "$job" "$peak" "$wall" "$(cat "$work/$job.log")"
done
