#!/usr/bin/env bash
# The main window's Notes page at a year's size, in headless Chromium against the page harness
# (bench/notes_scale/run.mjs): with SAVED saved items (30,000; one in ten a picture, the rest notes
# as kept copies make them) and copies kept 1 s apart, the time from a click on a note to the
# frame with its fields filled, from "+ New note" to the frame with the fields cleared, from the
# click on the Notes tab to its first entries, and notes typed at 20 ms a key (stored exactly,
# RUNS of them); then the gallery's list after gallery-open with the Notes page shown and with
# Home shown, the pages sharing one renderer as the program's pages share one web process.
# Goals: every action within 300 ms, every note stored as typed, the gallery with Notes shown
# within 1.5 times the gallery with Notes hidden.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/page_harness.sh
node bench/notes_scale/run.mjs
