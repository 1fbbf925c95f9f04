#!/usr/bin/env bash
# The Notes page at a year's size in the real program's window, on a private Xvfb with openbox
# (bench/notes_real/drive.py; the headless twin is notes_scale.sh).
#
# saves: beside BUSY busy loops (8) and copies made 1 s apart with xclip ("Save every copy" on),
# NOTES notes (30) each typed into "+ New note" with xdotool at 20 ms a key (the name, then the
# text field clicked 0.3 s after its last key and the text), and Save clicked 0.3 s after the last
# key; each note read back from "snippets.json" (stored exactly), the time from the click on Save
# to the frame showing "Saved ✓", and the longest stall of the window's thread meanwhile
# (QUILLFERN_HEARTBEAT). Run over SAVED saved items (30,000) and over SMALL (10), one after the
# other beside the same load. Goals: every note stored exactly, Save over SAVED items within 1.5
# times Save over SMALL (ratio of medians), no stall over 100 ms from a click on Save to "Saved ✓".
#
# notes: with SAVED saved items (one in ten a picture, the rest notes as kept copies make them),
# "Save every copy" on and copies made 1 s apart, RUNS times each: the click on the Notes tab to
# its first entries, a click on a note to its fields filled, "+ New note" to the fields cleared, a
# name and a text typed with xdotool at 20 ms a key and saved with Ctrl+S (stored exactly, read
# back from the store); then OPENS times Alt+V to the gallery's lists drawn, with the Notes page
# open and with the main window closed; the longest stall of the window's thread through each.
# Goals: every action within 300 ms, every note stored as typed, Alt+V with Notes open within 1.5
# times Alt+V with Notes closed.
#
# A time is from the input put in with XTest to the moment the page's frame that shows it is told
# on the console (standard error) (bench/notes_real/probe.js, QUILLFERN_BENCH_SCRIPT); the page's
# own figure, from the input's event, is beside it.
# Screenshots go to SHOTS (default: a temporary folder): the Notes page with a note open, and
# the gallery's "Loading…" sign on Alt+V while a large store is still being read at start-up
# (LOADING_SAVED saved items, 30,000, written as before their previews lay beside them).
# Environment: SAVED, SMALL (10), NOTES (30), BUSY (8), RUNS (10), OPENS (10), SHOTS,
# LOADING_SAVED, BENCH_PARTS ("saves notes loading"), BENCH_COPIES (0: no copies), BENCH_FLAT
# (glass, blobs or all: the main page without those blurs, to see what they cost),
# QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (another build).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
parts=${BENCH_PARTS:-saves notes loading}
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

if [[ " $parts " == *" saves "* ]]; then
  # Busy loops beside the program, as other work on the machine; killed with the session.
  busy=()
  for _ in $(seq "${BUSY:-8}"); do
    (while :; do :; done) &
    busy+=("$!")
    pids+=("$!")
  done
  # Keys are typed as presses and releases; one whose release a busy machine holds back past the
  # repeat delay would repeat on the display itself, which no keyboard does: no repeat here.
  xset r off
  for count in "${SAVED:-30000}" "${SMALL:-10}"; do
    prepare "saves-$count" "$count"
    echo "Save with $count saved items ($(du -h "$run_data/snippets.json" | cut -f1)) beside ${BUSY:-8} busy loops, copies made 1 s apart; load $(cut -d' ' -f1-3 /proc/loadavg)"
    RESULT=$work/saves-$count.json drive saves "saves-$count"
  done
  python3 - "$work/saves-${SAVED:-30000}.json" "$work/saves-${SMALL:-10}.json" "${SAVED:-30000}" "${SMALL:-10}" <<'PY'
import json, statistics, sys
big, small = (json.load(open(p)) for p in sys.argv[1:3])
ratio = statistics.median(big["saves"]) / statistics.median(small["saves"])
print(f"Save to \"Saved ✓\", {sys.argv[3]} against {sys.argv[4]} saved items: ratio of medians {ratio:.2f} (goal at most 1.5); "
      f"notes stored exactly {big['exact']} of {big['notes']} and {small['exact']} of {small['notes']} (goal all); "
      f"longest stall from a click on Save to \"Saved ✓\" {big['save_stall']} and {small['save_stall']} ms (goal at most 100)")
PY
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  xset r on
fi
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
