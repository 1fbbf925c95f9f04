#!/usr/bin/env bash
# The Notes page at a year's size in the real program's window, on a private Xvfb with openbox
# (bench/notes_real/drive.py; the headless twin is notes_scale.sh). With SAVED saved items
# (30,000; one in ten a picture, the rest notes as kept copies make them), "Save every copy" on
# and copies made 1 s apart with xclip, RUNS times each: the click on the Notes tab to its first
# entries, a click on a note to its fields filled, "+ New note" to the fields cleared, a name and
# a text typed with xdotool at 20 ms a key and saved with Ctrl+S (stored exactly, read back from
# the store); then OPENS times Alt+V to the gallery's lists drawn, with the Notes page open and
# with the main window closed; the longest stall of the window's thread (QUILLFERN_HEARTBEAT)
# through each. A time is from the input put in with XTest to the moment the page's frame that
# shows it is told on the console (standard error) (bench/notes_real/probe.js, QUILLFERN_BENCH_SCRIPT); the
# page's own figure, from the input's event, is beside it.
# Goals: every action within 300 ms, every note stored as typed, Alt+V with Notes open within 1.5
# times Alt+V with Notes closed.
# Screenshots go to SHOTS (default: a temporary folder): the Notes page with a note open, and
# the gallery's "Loading…" sign on Alt+V while a large store is still being read at start-up
# (LOADING_SAVED saved items, 30,000, written as before their previews lay beside them).
# Environment: SAVED, RUNS (10), OPENS (10), SHOTS, LOADING_SAVED, BENCH_PARTS ("notes loading"),
# BENCH_COPIES (0: no copies), BENCH_FLAT (glass, blobs or all: the main page without those blurs,
# to see what they cost), QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
parts=${BENCH_PARTS:-notes loading}
shots=${SHOTS:-$work/shots}
mkdir -p "$shots"

# A run's own home with SAVED saved items: its data folder in $run_data.
prepare() {
  local run=$work/$1
  mkdir -p "$run/data/com.brambold.app" "$run/config"
  python3 "$root/bench/gallery_scale/saved.py" "$run/data/com.brambold.app" "$2"
  echo '{"saveCopies": true}' >"$run/data/com.brambold.app/settings.json"
  run_data=$run/data/com.brambold.app
}
drive() {
  HOME=$work/$2 XDG_DATA_HOME=$work/$2/data XDG_CONFIG_HOME=$work/$2/config \
    python3 "$root/bench/notes_real/drive.py" "$1" "$program" "$run_data" "$shots"
}

if [[ " $parts " == *" notes "* ]]; then
  prepare notes "${SAVED:-30000}"
  echo "${SAVED:-30000} saved items ($(du -h "$run_data/snippets.json" | cut -f1)), copies made 1 s apart; load $(cut -d' ' -f1-3 /proc/loadavg)"
  drive notes notes
fi
if [[ " $parts " == *" loading "* ]]; then
  prepare loading "${LOADING_SAVED:-30000}"
  echo "start-up over ${LOADING_SAVED:-30000} saved items ($(du -h "$run_data/snippets.json" | cut -f1)); load $(cut -d' ' -f1-3 /proc/loadavg)"
  drive loading loading
fi
