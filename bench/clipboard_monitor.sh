#!/usr/bin/env bash
# Clipboard monitor benchmark, on a private Xvfb with openbox, Quillfern against CopyQ (Debian
# package copyq) on the same copies, both timed the same way at the owner's side of the transfer:
# a small X client of the benchmark owns the clipboard with each copy and notes when the program
# has fetched its last byte, then when the program has the copy stored: when it writes its
# history file (Quillfern's "history.json"; CopyQ's tab file, saved at once on each new item).
# Nothing asks either program anything while it works; one check after each copy confirms that
# the copy is among the recorded ones. Each program gets BENCH_COPIES different texts and 8 MB
# PNGs, one at a time; the median is shown with every time beside it. Then the CPU the program
# uses while the clipboard stays idle for BENCH_IDLE_SECONDS (its own process, and with the
# processes it started: the web engine's for Quillfern), once the work the copies started has
# ended (the web engine hands memory back in the half minute after the last change).
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern),
# BENCH_IDLE_SECONDS (default 60), BENCH_SETTLE_SECONDS (default 30), BENCH_COPIES (default 5).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"
idle=${BENCH_IDLE_SECONDS:-60}
settle=${BENCH_SETTLE_SECONDS:-30}
copies=${BENCH_COPIES:-5}
cmake --build "$build" --target quillfern-bench-clip-owner >/dev/null
owner=$build/bench/clipboard/quillfern-bench-clip-owner
if ! command -v copyq >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq copyq >/dev/null
  else
    echo "CopyQ is not installed (apt-get install copyq as root): its figures are left out." >&2
  fi
fi

# Different texts and 8 MB PNGs (random pixels don't compress), so no copy repeats an earlier one.
for i in $(seq "$copies"); do echo "the copied text number $i" >"$work/text$i.txt"; done
python3 - "$work" "$copies" <<'PY'
import os, struct, sys, zlib
w = h = 1448
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
for i in range(1, int(sys.argv[2]) + 1):
    raw = b"".join(b"\0" + os.urandom(w * 4) for _ in range(h))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")
    open(os.path.join(sys.argv[1], f"big{i}.png"), "wb").write(png)
PY

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The same for the process and the processes it started (the web engine's, for Quillfern),
# those alive at both readings.
tree_ticks() {
  local pid=$1 total=0 child
  total=$(cpu_ticks "$pid")
  for child in $(pgrep -P "$pid" | sort); do total=$((total + $(cpu_ticks "$child" 2>/dev/null || echo 0))); done
  echo "$total"
}
# Owns the clipboard with FILE as TARGET until the program writes WATCHED, then prints
# "FETCHED STORED": milliseconds from taking the clipboard to the last byte fetched, and to the
# file written ("timeout" for what didn't happen within 30 s). The owner goes on serving until
# the next copy takes the clipboard.
time_copy() {
  local file=$1 target=$2 watched=$3 log
  log=$work/owner$RANDOM.log
  "$owner" "$file" "$target" "$watched" >"$log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 3000); do
    grep -q '^stored' "$log" && break
    sleep 0.01
  done
  awk '$1 == "owned" && !o { o = $2 } $1 == "fetched" && !f { f = $2 } $1 == "stored" && !s { s = $2 }
       END { printf "%s %s\n", (f ? f - o : "timeout"), (s ? s - o : "timeout") }' "$log"
}
# Copies each text and then each picture, a second and a half apart so that the work a copy
# starts is over before the next. WATCHED is the program's history file; COUNT names a function
# that prints how many copies are recorded, asked once after each copy. Sets text_fetch,
# text_store, png_fetch, png_store and missed.
time_series() {
  local watched=$1 count=$2 i before fetched stored kind file target
  text_fetch=() text_store=() png_fetch=() png_store=() missed=0
  for kind in text png; do
    for i in $(seq "$copies"); do
      if [ "$kind" = text ]; then file=$work/text$i.txt target=UTF8_STRING; else file=$work/big$i.png target=image/png; fi
      before=$($count)
      read -r fetched stored < <(time_copy "$file" "$target" "$watched")
      [ "$($count)" -gt "$before" ] || missed=$((missed + 1))
      eval "${kind}_fetch+=(\"\$fetched\") ${kind}_store+=(\"\$stored\")"
      sleep 1.5
    done
  done
}
# Percent of one core over BENCH_IDLE_SECONDS, after BENCH_SETTLE_SECONDS: the process alone,
# then with the processes it started.
idle_cpu() {
  local pid=$1 before after tree_before tree_after hz
  sleep "$settle"
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$pid")
  tree_before=$(tree_ticks "$pid")
  sleep "$idle"
  after=$(cpu_ticks "$pid")
  tree_after=$(tree_ticks "$pid")
  echo "$(echo "scale=3; ($after - $before) * 100 / ($hz * $idle)" | bc)" \
    "$(echo "scale=3; ($tree_after - $tree_before) * 100 / ($hz * $idle)" | bc)"
}

history=$data/clipboard/history.json
"$program" --hidden >"$work/quillfern.log" 2>&1 &
qf=$!
pids+=("$qf")
sleep 3
# Each record of the history file has one "copiedAt".
recorded() { { grep -o '"copiedAt"' "$history" 2>/dev/null || true; } | wc -l; }
time_series "$history" recorded
q_text=("$(median_of "${text_fetch[@]}")" "$(median_of "${text_store[@]}")")
q_png=("$(median_of "${png_fetch[@]}")" "$(median_of "${png_store[@]}")")
q_missed=$missed
read -r q_idle q_idle_tree < <(idle_cpu "$qf")
kill "$qf"

c_text=(- -) c_png=(- -) c_missed=- c_idle=- c_idle_tree=-
if command -v copyq >/dev/null; then
  copyq_count() { copyq count 2>/dev/null || echo 0; }
  copyq >/dev/null 2>&1 &
  cq=$!
  pids+=("$cq")
  for _ in $(seq 100); do copyq count >/dev/null 2>&1 && break; sleep 0.1; done
  copyq config check_clipboard true >/dev/null 2>&1 || true
  # Its tab is written at once when an item is added, as Quillfern writes its history.
  copyq config save_delay_ms_on_item_added 0 >/dev/null 2>&1
  tab=$(ls "$XDG_CONFIG_HOME"/copyq/copyq_tab_*.dat 2>/dev/null | head -1)
  [ -n "$tab" ] || tab=$XDG_CONFIG_HOME/copyq/copyq_tab_JmNsaXBib2FyZA==.dat
  time_series "$tab" copyq_count
  c_text=("$(median_of "${text_fetch[@]}")" "$(median_of "${text_store[@]}")")
  c_png=("$(median_of "${png_fetch[@]}")" "$(median_of "${png_store[@]}")")
  c_missed=$missed
  read -r c_idle c_idle_tree < <(idle_cpu "$cq")
fi

echo "ms from the copy: median of $copies copies, then each copy's time"
printf '%-38s %s\n' "text fetched, Quillfern" "${q_text[0]}" "text fetched, CopyQ" "${c_text[0]}"
printf '%-38s %s\n' "text stored, Quillfern" "${q_text[1]}" "text stored, CopyQ" "${c_text[1]}"
printf '%-38s %s\n' "8 MB PNG fetched, Quillfern" "${q_png[0]}" "8 MB PNG fetched, CopyQ" "${c_png[0]}"
printf '%-38s %s\n' "8 MB PNG stored, Quillfern" "${q_png[1]}" "8 MB PNG stored, CopyQ" "${c_png[1]}"
printf '%-28s %12s %12s\n' "" Quillfern CopyQ
printf '%-28s %12s %12s\n' "copies not recorded" "$q_missed" "$c_missed"
printf '%-28s %12s %12s\n' "idle CPU over ${idle} s (%)" "$q_idle" "$c_idle"
printf '%-28s %12s %12s\n' "  with child processes (%)" "$q_idle_tree" "$c_idle_tree"
