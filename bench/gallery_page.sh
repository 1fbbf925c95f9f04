#!/usr/bin/env bash
# The gallery page in headless Chromium with 5,000 recent picture copies (thumbnails inside the
# records): first paint of the cards and frame times while scrolling; then keys typed into the
# search box over as many copies of text and pictures: how soon after each key the strip shows
# the cards for what was typed. CLIPS and RUNS change the count and the repeats. Goals: first
# paint under 200 ms, no frame over 50 ms, each key's list within 100 ms. Then Delete and Keep
# over 5,000 clips and 3,000 saved items against ten of each (commands.mjs; CLIPS, SAVED and
# ROUNDS): the card gone and the toast shown within 1.5 times the small stores' figures.
# SAVED=30000 puts that many items in Saved and times the Saved tab redrawn after gallery-open.
# PARTS ("page commands") picks what runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/page_harness.sh
parts=${PARTS:-page commands}
[[ " $parts " != *" page "* ]] || node bench/gallery_page/run.mjs
[[ " $parts " != *" commands "* ]] || node bench/gallery_page/commands.mjs
