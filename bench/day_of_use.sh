#!/usr/bin/env bash
# A day of use, shortened to an hour: the real program on a private desktop (Xvfb, openbox,
# Thunar, a private session bus) in a network namespace of its own, used as a person would:
#   - a copy every 0.5 s (xclip; one in twenty a picture), with "Save every copy" on;
#   - the gallery every 30 s (Alt+V, a few keys, a look at Recent, Escape);
#   - a wheel choice on two notes selected in Thunar every 2 minutes (Actions > Duplicate);
#   - a round of a paired phone every minute (hello, a text, a picture, the batch, the inbox)
#     on the phone interface at 127.0.0.1.
# Every SAMPLE_SECONDS the PSS of each of the program's processes (main, web, network) and
# their total, and the pages any of them maps (as root), which other programs on the machine
# sharing the same libraries don't move as they move PSS. Goals: after the first 5 minutes the
# web process grows by at most 30 MB, and the processes together stay under 400 MB.
# Environment: DURATION (seconds, default 3600), SAMPLE_SECONDS (default 300), PACE (default 1;
# 2 runs every activity twice as often), QUILLFERN_BUILD_DIR (default build); to look at one
# activity alone, COPY_SECONDS, GALLERY_SECONDS, WHEEL_SECONDS and PHONE_SECONDS set the time
# between two of its rounds (0: none).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# The program broadcasts to find other PCs while sharing is on, and takes a fixed port: it runs
# where neither reaches past this run.
if [ -z "${QUILLFERN_DAY_NAMESPACE:-}" ]; then
  exec unshare --net env QUILLFERN_DAY_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up

build=$(cd "$repo" && realpath -m "${QUILLFERN_BUILD_DIR:-build}")
duration=${DURATION:-3600}
sample=${SAMPLE_SECONDS:-300}
pace=${PACE:-1}
[ -f "$build/build.ninja" ] || QUILLFERN_BUILD_DIR="$build" "$repo/scripts/build.sh" >/dev/null
cmake --build "$build" --target quillfern fake_services >/dev/null
export QUILLFERN_FAKE_SERVICES=$build/tests/desktop/fake_services
command -v thunar >/dev/null || { echo "thunar is missing (scripts/install-deps.sh --tests)" >&2; exit 1; }

fm_program=thunar
set -- "$build/src/app/quillfern"
source "$repo/tests/desktop/file_manager_lib.sh"

token=0123456789abcdef0123456789abcdef
before_start() {
  mkdir -p "$1"
  echo '{"saveCopies": true}' >"$1/settings.json"
  cat >"$1/share.json" <<EOF
{"enabled": true, "pcId": "day-of-use-pc", "devices": [{"token": "$token", "name": "Phone", "autoAccept": true, "lastSeen": 0}]}
EOF
}

# Pictures to copy and to send from the phone, each of its own colour so none is a repeat.
pictures=$desk/pictures
mkdir -p "$pictures"
python3 - "$pictures" <<'EOF'
import struct, sys, zlib
def png(path, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * 64 for _ in range(48))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 64, 48, 8, 2, 0, 0, 0)) +
                  chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
for i in range(256):
    png(f"{sys.argv[1]}/{i}.png", (i, (i * 7) % 256, (i * 13) % 256))
EOF

start_program --hidden
wait_for_log "bridge: main settings_get ok" 120
show_notes 2
notes_window=$fm_window
started=$(date +%s)
elapsed() { echo $(($(date +%s) - started)); }
now_ms() { date +%s%3N; }
# Seconds between two runs of an activity at this pace.
# Milliseconds between two rounds of an activity at this pace (awk: python starts slowly on a
# busy machine, and the keys must keep their times).
every() { awk -v s="$1" -v pace="$pace" 'BEGIN { print int(s * 1000 / pace) }'; }
copy_every=$(every "${COPY_SECONDS:-0.5}") phone_every=$(every "${PHONE_SECONDS:-60}")
gallery_every=$(every "${GALLERY_SECONDS:-30}") wheel_every=$(every "${WHEEL_SECONDS:-120}")
off() { [ "$1" -eq 0 ]; }

summary() {
  awk '$1 == "total" { total = $2; next }
       $1 == "resident" { resident = " (" $2 " MB of pages mapped by any of them)"; next }
       { n = $1; if (!(n in seen)) { order[++k] = n; seen[n] = 1 }
         sizes[n] = sizes[n] " " $3 }
       END { for (i = 1; i <= k; i++) printf "%s%s%s", (i > 1 ? ", " : ""), order[i], sizes[order[i]];
             printf " = %s MB%s\n", total, resident }'
}
web_mb() { python3 "$repo/bench/pss.py" "$program_pid" | awk '$1 == "web" { s += $3 } END { print s + 0 }'; }
total_mb() { python3 "$repo/bench/pss.py" "$program_pid" | awk '$1 == "total" { print $2 }'; }

# Copies, and the phone, run beside the keys.
if ! off "$copy_every"; then
(
  n=0
  while :; do
    n=$((n + 1))
    if [ $((n % 20)) -eq 0 ]; then
      xclip -selection clipboard -t image/png -i "$pictures/$((n / 20 % 256)).png" >/dev/null 2>&1 || true
    else
      echo "copy $n of the day, $RANDOM $RANDOM" | xclip -selection clipboard -i >/dev/null 2>&1 || true
    fi
    echo "$n" >"$desk/copies"
    sleep "$(awk -v ms="$copy_every" 'BEGIN { print ms / 1000 }')"
  done
) &
desk_pids+=("$!")
fi

if ! off "$phone_every"; then
python3 - "$token" "$pictures" "$phone_every" "$desk/phone" <<'EOF' &
import http.client, json, os, sys, time, uuid
token, pictures, pause, log = sys.argv[1], sys.argv[2], float(sys.argv[3]) / 1000, sys.argv[4]
rounds = failed = 0
def ask(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", 47613, timeout=30)
    c.request(method, path, body=body, headers={"x-brambold-token": token})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status >= 300:
        raise RuntimeError(f"{method} {path}: {r.status} {data[:200]!r}")
    return data
while True:
    started = time.monotonic()
    rounds += 1
    try:
        ask("GET", "/api/hello")
        batch = uuid.uuid4().hex
        with open(os.path.join(pictures, f"{rounds % 256}.png"), "rb") as f:
            ask("POST", f"/api/send?batch={batch}&total=2&name=phone-{rounds}.png", f.read())
        ask("POST", f"/api/text?batch={batch}&total=2", f"phone text {rounds}".encode())
        for _ in range(100):
            if json.loads(ask("GET", f"/api/batch?id={batch}"))["status"] != "uploading":
                break
            time.sleep(0.1)
        ask("GET", "/api/inbox")
    except Exception as e:
        failed += 1
        print(f"phone round {rounds}: {e}", file=sys.stderr)
    with open(log, "w") as f:
        f.write(f"{rounds} {failed}\n")
    time.sleep(max(0.0, pause - (time.monotonic() - started)))
EOF
desk_pids+=("$!")
fi

gallery_shown() { find_windows --onlyvisible --name "^Quillfern gallery\$" >/dev/null; }
galleries=0 gallery_misses=0
gallery_round() {
  xdotool key --clearmodifiers alt+v
  for _ in $(seq 150); do gallery_shown && break; sleep 0.1; done
  if ! gallery_shown; then gallery_misses=$((gallery_misses + 1)); return; fi
  galleries=$((galleries + 1))
  sleep 1
  xdotool key --clearmodifiers Right Right Tab
  sleep 1
  xdotool key --clearmodifiers Right Tab Tab
  sleep 1
  xdotool key --clearmodifiers Escape
  for _ in $(seq 50); do gallery_shown || break; sleep 0.1; done
}
choices=0
wheel_round() {
  choices=$((choices + 1))
  xdotool windowactivate --sync "$notes_window" >/dev/null 2>&1 || true
  sleep 0.3
  choose "$choices" go Actions Duplicate >/dev/null 2>&1 || echo "wheel choice $choices: no wheel" >&2
}

echo "PSS of the program's processes (MB), every $sample s for $duration s at pace $pace"
echo "goal: the web process grows by at most 30 MB after the first 5 minutes; all together under 400 MB"
# The web process's anonymous memory, which other programs' use of the same libraries doesn't
# move as it moves PSS on a shared machine.
web_anon_mb() {
  python3 "$repo/bench/pss.py" "$program_pid" | awk '$1 == "web" { print $2 }' |
    while read -r pid; do grep -s '^Anonymous:' "/proc/$pid/smaps_rollup" || true; done |
    awk '{ kb += $2 } END { printf "%.0f", kb / 1024 }'
}
line() {
  printf '%5ss  %s, web anonymous %s MB   (copies %s, galleries %s, wheel choices %s, phone rounds %s)\n' "$(elapsed)" \
    "$(python3 "$repo/bench/pss.py" "$program_pid" | summary)" "$(web_anon_mb)" "$(cat "$desk/copies" 2>/dev/null || echo 0)" \
    "$galleries" "$choices" "$(cut -d' ' -f1 "$desk/phone" 2>/dev/null || echo 0)"
}
line
never=$((1 << 62))
next_gallery=$never next_wheel=$never
off "$gallery_every" || next_gallery=$(($(now_ms) + gallery_every))
off "$wheel_every" || next_wheel=$(($(now_ms) + wheel_every))
next_sample=$((started * 1000 + sample * 1000))
web_at_5=
while [ "$(elapsed)" -lt "$duration" ]; do
  kill -0 "$program_pid" 2>/dev/null || { echo "The program ended:"; tail -40 "$program_log"; exit 1; }
  if [ "$(now_ms)" -ge "$next_wheel" ]; then
    wheel_round
    # A round that came late is not made up for with a burst of them.
    next_wheel=$(($(now_ms) + wheel_every))
  elif [ "$(now_ms)" -ge "$next_gallery" ]; then
    gallery_round
    next_gallery=$(($(now_ms) + gallery_every))
  fi
  if [ "$(now_ms)" -ge "$next_sample" ]; then
    line
    next_sample=$((next_sample + sample * 1000))
    [ -n "$web_at_5" ] || [ "$(elapsed)" -lt 300 ] || web_at_5=$(web_mb)
  fi
  sleep 0.2
done
line
web_end=$(web_mb)
total_end=$(total_mb)
rounds=0 failed=0
# No file when the phone is off.
[ ! -f "$desk/phone" ] || read -r rounds failed <"$desk/phone" || true
echo "gallery shown $galleries times ($gallery_misses Alt+V without a gallery), $choices wheel choices, phone rounds $rounds ($failed failed)"
[ -z "$web_at_5" ] || echo "web process after 5 minutes ${web_at_5} MB, at the end ${web_end} MB: grew $(awk -v a="$web_at_5" -v b="$web_end" 'BEGIN { printf "%.0f", b - a }') MB (goal at most 30)"
echo "all processes at the end: ${total_end} MB (goal under 400)"
stop_program
