#!/usr/bin/env bash
# Picture batch benchmark: Quillfern's wheel batches against the tools a user would otherwise
# run on the same files, in one run, on this machine.
#   shrink  "w:1920"  1920 px wide, Catmull-Rom, JPEG quality 82
#   webp    "fmt:webp" lossless WebP (Quillfern at libwebp's lossless level 0, the peers at their
#           defaults; the written sizes are printed, as they differ a little)
#   budget  "kb:500"  JPEG of at most 500 KB
# jpegoptim keeps the picture's size and lowers the quality only; ImageMagick's jpeg:extent
# searches the quality too. Peers run one process per file, as many at once as there are cores, each with one thread
# (VIPS_CONCURRENCY=1, MAGICK_THREAD_LIMIT=1), which is their fastest set-up here.
# Environment: PHOTOS (default 200), BENCH_DIR (default build/bench-pictures),
# QUILLFERN_BUILD_DIR (default build), JOBS (default "shrink webp budget").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
count=${PHOTOS:-200}
work=$(realpath -m "${BENCH_DIR:-$build/bench-pictures}")
jobs=${JOBS:-shrink webp budget}
cores=$(nproc)
im=/usr/bin/convert-im6.q16
[ -x "$im" ] || im=$(command -v convert)
for tool in vips jpegoptim "$im"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
done

[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern-bench-pictures quillfern-bench-make-photos >/dev/null
batch=$build/bench/pictures/quillfern-bench-pictures

photos=$work/photos-$count
if [ ! -f "$photos/.complete" ]; then
  echo "Making $count photos of 12 megapixels in $photos ..."
  rm -rf "$photos" && mkdir -p "$photos"
  "$build/bench/pictures/quillfern-bench-make-photos" "$photos" "$count"
  touch "$photos/.complete"
fi
run=$work/run

# A fresh folder of hard links to the photos, so every tool starts from the same files.
fresh() { rm -rf "$run" && mkdir -p "$run/out" && ln "$photos"/*.jpg "$run"/; }
outputs() { find "$run" -type f ! -path "$run/photo-???.jpg" | wc -l; }
out_mb() { find "$run" -type f ! -path "$run/photo-???.jpg" -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s/1e6}'; }

export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 IM=$im
# Per file, for the peers: $1 is the photo.
# vips: resize by the upright width, then turn upright by the EXIF orientation (on the small
# picture, as Quillfern does).
vips_shrink() {
  local o w
  o=$(vipsheader -f orientation "$1" 2>/dev/null || echo 1)
  if [ "$o" -ge 5 ]; then w=$(vipsheader -f height "$1"); else w=$(vipsheader -f width "$1"); fi
  vips resize "$1" "$1-t.v" "$(echo "1920 / $w" | bc -l)" --kernel cubic
  vips autorot "$1-t.v" "$1-vips.jpg[Q=82,strip]"
  rm -f "$1-t.v"
}
export -f vips_shrink

results=()
measure() {  # JOB TOOL COMMAND...
  local job=$1 tool=$2; shift 2
  fresh
  local m; m=$("$root/bench/peak.py" "$@")
  local made; made=$(outputs)
  [ "$made" -ge "$count" ] || { echo "$tool made $made outputs for $count photos" >&2; exit 1; }
  results+=("$job $tool $m $(out_mb)")
  printf '  %-7s %-22s %8.2f s %7d MB peak %7d MB written\n' "$job" "$tool" ${m} "$(out_mb)"
}

each() { find "$run" -maxdepth 1 -name 'photo-*.jpg' -print0 | xargs -0 -P "$cores" -n 1 "$@"; }
export -f each 2>/dev/null || true

echo "$count photos, $cores cores"
for job in $jobs; do
  case $job in
    shrink)
      measure shrink quillfern "$batch" shrink "$run"
      measure shrink vips bash -c "$(declare -f each); run='$run' cores=$cores; each bash -c 'vips_shrink \"\$0\"'"
      measure shrink imagemagick bash -c "$(declare -f each); run='$run' cores=$cores; each bash -c '\"\$IM\" \"\$0\" -auto-orient -filter Catrom -resize \"1920x>\" -quality 82 -strip \"\$0-im.jpg\"'"
      ;;
    webp)
      measure webp quillfern "$batch" webp "$run"
      measure webp vips bash -c "$(declare -f each); run='$run' cores=$cores; each bash -c 'vips webpsave \"\$0\" \"\$0.webp\" --lossless --strip'"
      measure webp imagemagick bash -c "$(declare -f each); run='$run' cores=$cores; each bash -c '\"\$IM\" \"\$0\" -auto-orient -strip -define webp:lossless=true \"\$0.webp\"'"
      ;;
    budget)
      measure budget quillfern "$batch" budget "$run"
      measure budget jpegoptim bash -c "$(declare -f each); run='$run' cores=$cores; each jpegoptim -q --size=488 --strip-all -d '$run/out'"
      measure budget imagemagick bash -c "$(declare -f each); run='$run' cores=$cores; each bash -c '\"\$IM\" \"\$0\" -auto-orient -strip -define jpeg:extent=500KB \"\$0-im.jpg\"'"
      ;;
  esac
done
rm -rf "$run"

echo
echo "Ratios (peer / Quillfern): time above 1 means Quillfern is faster; memory below 1 means it uses more"
printf '%s\n' "${results[@]}" | awk '
  $2 == "quillfern" { t[$1] = $3; m[$1] = $4; next }
  { printf "  %-7s %-12s time %5.2fx   peak memory %5.2fx\n", $1, $2, $3 / t[$1], $4 / m[$1] }'
