#!/usr/bin/env bash
# Clip changes benchmark, each as a whole process from file to output, best of RUNS:
#   json  tidy JSON of a 10 MB document          vs  jq .
#   ocr   text read from a 1080p screenshot      vs  the tesseract command (as installed, and
#                                                    with OpenMP held to one thread)
# Environment: RUNS (default 3), BENCH_DIR (default build/bench-clip-changes),
# QUILLFERN_BUILD_DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
work=$(realpath -m "${BENCH_DIR:-$build/bench-clip-changes}")
runs=${RUNS:-3}

# The peers, installed when missing.
missing=()
command -v jq >/dev/null || missing+=(jq)
command -v tesseract >/dev/null || missing+=(tesseract-ocr tesseract-ocr-eng)
command -v convert >/dev/null || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "missing ${missing[*]}; run as root to install them" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern-bench-clip-changes >/dev/null
ours=$build/bench/clip_changes/quillfern-bench-clip-changes
mkdir -p "$work"

# A 10 MB document: records with nested objects, escapes, big and small numbers.
doc=$work/doc.json
if [ ! -f "$doc" ]; then
  python3 - "$doc" <<'EOF'
import json, random, sys
random.seed(7)
words = "alpha beta gamma délta ε zeta \"quoted\" tab\there line\nbreak".split(" ")
records, size = [], 0
while size < 10_000_000:
    r = {"id": random.randrange(1 << 40), "name": " ".join(random.choices(words, k=4)),
         "score": random.random() * 1000, "tags": random.choices(words, k=3),
         "nested": {"z": None, "a": [1, 2.5, True, False], "big": 12345678901234567890123},
         "when": "2026-12-13T20:00:00Z"}
    text = json.dumps(r, ensure_ascii=False)
    size += len(text.encode()) + 2
    records.append(text)
open(sys.argv[1], "w").write("[\n" + ",\n".join(records) + "\n]\n")
EOF
fi

# A 1920 x 1080 screenshot: a light page of wrapped text beside a dark side panel.
shot=$work/screenshot.png
if [ ! -f "$shot" ]; then
  python3 -c '
import random
random.seed(3)
w = "the quick brown fox jumps over lazy dog clipboard gallery picture text change paste window file folder".split()
print("\n\n".join(" ".join(random.choice(w) for _ in range(random.randint(40, 90))) for _ in range(9)))' > "$work/words.txt"
  convert -size 1400x1000 -background white -fill '#202020' -font DejaVu-Sans -pointsize 17 \
    caption:@"$work/words.txt" "$work/page.png"
  convert -size 420x1080 xc:'#2b2b2b' -fill '#e8e8e8' -font DejaVu-Sans -pointsize 16 \
    -annotate +24+60 'Recent files' -annotate +24+100 'report-final.pdf' -annotate +24+130 'holiday photos' \
    -annotate +24+160 'budget 2026.ods' "$work/panel.png"
  convert -size 1920x1080 xc:'#f4f4f4' "$work/panel.png" -geometry +0+0 -composite \
    "$work/page.png" -geometry +470+40 -composite "$shot"
fi

# Best wall time of RUNS runs of a command, in seconds.
best() {
  local best_s=
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >"$work/out" 2>/dev/null
    end=$(date +%s.%N)
    local t
    t=$(echo "$end - $start" | bc)
    if [ -z "$best_s" ] || [ "$(echo "$t < $best_s" | bc)" = 1 ]; then best_s=$t; fi
  done
  printf '%.3f' "$best_s"
}
ratio() { printf '%.2f' "$(echo "$2 / $1" | bc -l)"; }

echo "JSON tidy of $(du -h "$doc" | cut -f1) ($runs runs, best)"
q=$(best "$ours" json "$doc"); ours_bytes=$(stat -c %s "$work/out")
jq -e . "$work/out" >/dev/null || { echo "our output does not read back as JSON" >&2; exit 1; }
j=$(best jq . "$doc"); jq_bytes=$(stat -c %s "$work/out")
echo "  quillfern  ${q} s  (${ours_bytes} bytes)"
echo "  jq .       ${j} s  (${jq_bytes} bytes)   quillfern is $(ratio "$q" "$j")x faster"

echo "Text recognition of a 1920x1080 screenshot ($runs runs, best)"
q=$(best "$ours" ocr "$shot"); lines=$(grep -c . "$work/out" || true)
t=$(best tesseract "$shot" -); tlines=$(grep -c . "$work/out" || true)
t1=$(best env OMP_THREAD_LIMIT=1 tesseract "$shot" -)
echo "  quillfern                     ${q} s  (${lines} lines)"
echo "  tesseract                     ${t} s  (${tlines} lines)   quillfern is $(ratio "$q" "$t")x faster"
echo "  tesseract, OMP_THREAD_LIMIT=1 ${t1} s                quillfern is $(ratio "$q" "$t1")x faster"
