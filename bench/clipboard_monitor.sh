#!/usr/bin/env bash
# Clipboard monitor benchmark, on a private Xvfb with openbox: the time from an xclip copy to
# the copy being recorded, for a text and an 8 MB PNG, and the CPU the program uses while the
# clipboard stays idle for 60 s (its own process, and with the processes it started: the web
# engine's for Quillfern); the same for CopyQ (Debian package copyq) on the same copies.
# Quillfern's copy counts as recorded when "history.json" holds it; CopyQ's when its item count
# grows (asked through its command line every 10 ms, which adds to its figure). The idle time
# starts once the work the copies started has ended: keeping each copy among the saved items, the
# gallery's pages reloading their lists, and the web engine collecting that garbage and handing
# memory back, which it does in the half minute after the last change. Each program gets
# BENCH_COPIES different texts and pictures, one at a time; the median is shown with every time
# beside it. For scale, the time xclip -o itself takes to read a PNG back is shown.
# Environment: QUILLFERN_BUILD_DIR (default build), BENCH_IDLE_SECONDS (default 60),
# BENCH_SETTLE_SECONDS (default 30), BENCH_COPIES (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$root" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
idle=${BENCH_IDLE_SECONDS:-60}
settle=${BENCH_SETTLE_SECONDS:-30}
copies=${BENCH_COPIES:-5}
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern >/dev/null
if ! command -v copyq >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq copyq >/dev/null
  else
    echo "CopyQ is not installed (apt-get install copyq as root): its figures are left out." >&2
  fi
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/tests/desktop/private_x.sh"
pids+=("$private_x_pid")
start_window_manager
pids+=("$window_manager_pid")
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
export NO_AT_BRIDGE=1

# Different texts and 8 MB PNGs (random pixels don't compress), so no copy repeats an earlier one.
for i in $(seq "$copies"); do echo "the copied text number $i" >"$work/text$i.txt"; done
python3 - "$work" "$copies" <<'EOF'
import os, struct, sys, zlib
w = h = 1448
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
for i in range(1, int(sys.argv[2]) + 1):
    raw = b"".join(b"\0" + os.urandom(w * 4) for _ in range(h))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")
    open(os.path.join(sys.argv[1], f"big{i}.png"), "wb").write(png)
EOF

now_ms() { date +%s%3N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The same for the process and the processes it started (the web engine's, for Quillfern),
# those alive at both readings.
tree_ticks() {
  local pid=$1 total=0 child
  total=$(cpu_ticks "$pid")
  for child in $(pgrep -P "$pid" | sort); do total=$((total + $(cpu_ticks "$child" 2>/dev/null || echo 0))); done
  echo "$total"
}
# Milliseconds from an xclip copy of FILE as TARGET until CHECK succeeds.
time_copy() {
  local file=$1 target=$2 check=$3 start
  start=$(now_ms)
  # xclip stays behind to serve the copy: it must not hold the caller's output open.
  xclip -selection clipboard -t "$target" -i "$file" >/dev/null 2>&1
  for _ in $(seq 3000); do
    if eval "$check"; then echo $(($(now_ms) - start)); return; fi
    sleep 0.01
  done
  echo "timeout"
}
# The median of the times given, then all of them: "250 (243 251 260)".
summary() {
  echo "$(printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p") ($*)"
}
# Copies each text and then each picture, a second and a half apart so that the work a copy
# starts is over before the next; COUNT names a function that prints how many copies are recorded.
# Sets text_times and png_times.
time_series() {
  local count=$1 i before
  text_times=() png_times=()
  for i in $(seq "$copies"); do
    before=$($count)
    text_times+=("$(time_copy "$work/text$i.txt" UTF8_STRING "[ \"\$($count)\" -gt $before ]")")
    sleep 1.5
  done
  for i in $(seq "$copies"); do
    before=$($count)
    png_times+=("$(time_copy "$work/big$i.png" image/png "[ \"\$($count)\" -gt $before ]")")
    sleep 1.5
  done
}

# Milliseconds xclip -o takes to read the PNG on the clipboard.
read_back() {
  local start
  start=$(now_ms)
  xclip -selection clipboard -t image/png -o >/dev/null
  echo $(($(now_ms) - start))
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

history=$XDG_DATA_HOME/com.brambold.app/clipboard/history.json
"$build/src/app/quillfern" --hidden >"$work/quillfern.log" 2>&1 &
qf=$!
pids+=("$qf")
sleep 3
# Each record of the history file has one "copiedAt".
recorded() { { grep -o '"copiedAt"' "$history" 2>/dev/null || true; } | wc -l; }
time_series recorded
q_text=$(summary "${text_times[@]}")
q_png=$(summary "${png_times[@]}")
x_read=$(read_back)
read -r q_idle q_idle_tree < <(idle_cpu "$qf")
kill "$qf"

c_text=- c_png=- c_idle=- c_idle_tree=-
if command -v copyq >/dev/null; then
  copyq_count() { copyq count 2>/dev/null || echo 0; }
  copyq >/dev/null 2>&1 &
  cq=$!
  pids+=("$cq")
  for _ in $(seq 100); do copyq count >/dev/null 2>&1 && break; sleep 0.1; done
  copyq config check_clipboard true >/dev/null 2>&1 || true
  time_series copyq_count
  c_text=$(summary "${text_times[@]}")
  c_png=$(summary "${png_times[@]}")
  read -r c_idle c_idle_tree < <(idle_cpu "$cq")
fi

echo "median of $copies copies, then each copy's time (ms)"
printf '%-30s %s\n' "text recorded, Quillfern" "$q_text"
printf '%-30s %s\n' "text recorded, CopyQ" "$c_text"
printf '%-30s %s\n' "8 MB PNG recorded, Quillfern" "$q_png"
printf '%-30s %s\n' "8 MB PNG recorded, CopyQ" "$c_png"
printf '%-28s %12s %12s\n' "" Quillfern CopyQ
printf '%-28s %12s %12s\n' "idle CPU over ${idle} s (%)" "$q_idle" "$c_idle"
printf '%-28s %12s %12s\n' "  with child processes (%)" "$q_idle_tree" "$c_idle_tree"
echo "xclip -o read the last PNG back in $x_read ms."
