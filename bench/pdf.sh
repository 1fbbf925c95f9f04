#!/usr/bin/env bash
# Times Quillfern's PDF tools against the programs a user would otherwise reach for, on the
# same generated PDFs, and prints each time with the ratio (ours / theirs; below 1 is faster).
#   merge 50 files of 20 pages      vs  pdfunite, and qpdf --empty --pages ... --
#   split 300 pages                 vs  qpdf --split-pages
#   render 100 pages to PNG         vs  pdftoppm at the same width
#   strong compression              vs  Ghostscript pdfwrite /ebook
# Each job runs RUNS times (3 unless set) in a fresh folder; the best time counts. Peers are timed as whole
# processes; our driver reports the tool's own time, as the program runs long and has its
# libraries loaded already (the driver's start-up is printed for reference). Beside the wall
# time each row gives the processor time (user and system, every thread) of that best run,
# which a busy machine disturbs far less.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFERN_BUILD_DIR:-build}
for tool in qpdf pdfunite pdftoppm gs; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --tests installs it)" >&2; exit 1; }
done
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillfern_pdf_bench >/dev/null
driver=$build/bench/pdf/quillfern_pdf_bench

work=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/quillfern-pdf-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "generating PDFs in $work ..."
"$driver" generate "$work/in"

# best_of JOB_DIR_SOURCE COMMAND...: copies the inputs into a fresh folder for each run (our tools
# write beside their sources), runs the command there, prints "WALL CPU" seconds of the run with
# the best wall time.
best_of() {
  local source=$1; shift
  local best="" best_cpu=""
  for ((run = 0; run < ${RUNS:-3}; run++)); do
    rm -rf "$work/run"; cp -r "$source" "$work/run"; mkdir -p "$work/run/out"
    local start end took cpu output
    start=$(date +%s.%N)
    # bash's time keyword gives the children's user and system time.
    output=$( { TIMEFORMAT='cputime %U %S'; time (cd "$work/run" && "$@" 2>&1); } 2>&1) ||
      { echo "failed: $* $output" >&2; exit 1; }
    end=$(date +%s.%N)
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    cpu=$(awk '/^cputime / { print $2 + $3 }' <<<"$output")
    # Our driver says how long the tool itself took, and its processor time.
    if [[ $output =~ took\ ([0-9.]+) ]]; then took=${BASH_REMATCH[1]}; fi
    if [[ $output =~ cpu\ ([0-9.]+) ]]; then cpu=${BASH_REMATCH[1]}; fi
    if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; best_cpu=$cpu; fi
  done
  printf '%.3f %.3f' "$best" "$best_cpu"
}

# report JOB "OURS_WALL OURS_CPU" "THEIR_WALL THEIR_CPU" PEER
report() {
  local job=$1 peer=$4 ours theirs ours_cpu theirs_cpu
  read -r ours ours_cpu <<<"$2"
  read -r theirs theirs_cpu <<<"$3"
  printf '%-30s ours %7.3f s (cpu %7.3f)   %-20s %7.3f s (cpu %7.3f)   ratio %.2f  cpu ratio %.2f\n' \
    "$job" "$ours" "$ours_cpu" "$peer" "$theirs" "$theirs_cpu" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')" \
    "$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}

abs_driver=$(realpath "$driver")
merge_files=$(cd "$work/in/merge" && ls in_*.pdf | tr '\n' ' ')

ours=$(best_of "$work/in/merge" "$abs_driver" merge $merge_files)
theirs=$(best_of "$work/in/merge" pdfunite $merge_files out/merged.pdf)
report "merge 50 x 20 pages" "$ours" "$theirs" "pdfunite"
theirs=$(best_of "$work/in/merge" qpdf --empty --pages $merge_files -- out/merged.pdf)
report "merge 50 x 20 pages" "$ours" "$theirs" "qpdf --pages"

ours=$(best_of "$work/in/split" "$abs_driver" split book.pdf)
theirs=$(best_of "$work/in/split" qpdf --split-pages book.pdf out/page-%d.pdf)
report "split 300 pages" "$ours" "$theirs" "qpdf --split-pages"

ours=$(best_of "$work/in/render" "$abs_driver" png doc.pdf)
theirs=$(best_of "$work/in/render" pdftoppm -png -scale-to-x 1632 -scale-to-y -1 doc.pdf out/page)
report "render 100 pages, 1632 px PNG" "$ours" "$theirs" "pdftoppm"

ours=$(best_of "$work/in/compress" "$abs_driver" strong photos.pdf)
theirs=$(best_of "$work/in/compress" gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -dNOPAUSE -dBATCH -dQUIET \
  -sOutputFile=out/ebook.pdf photos.pdf)
report "strong compression, 12 photos" "$ours" "$theirs" "gs pdfwrite /ebook"

start=$(date +%s.%N); "$driver" >/dev/null 2>&1 || true; end=$(date +%s.%N)
printf '%-34s %.3f s\n' "driver start-up (not counted)" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"

# Sizes of the compressed outputs, from one more run of each.
rm -rf "$work/run"; cp -r "$work/in/compress" "$work/run"
(cd "$work/run" && "$abs_driver" strong photos.pdf >/dev/null &&
  gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook -dNOPAUSE -dBATCH -dQUIET -sOutputFile=ebook.pdf photos.pdf)
printf '%-34s source %s bytes, ours %s bytes, gs %s bytes\n' "compressed sizes" \
  "$(stat -c %s "$work/run/photos.pdf")" "$(stat -c %s "$work/run/photos (small).pdf")" \
  "$(stat -c %s "$work/run/ebook.pdf")"
