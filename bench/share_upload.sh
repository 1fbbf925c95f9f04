#!/usr/bin/env bash
# Uploads into the phone server on 127.0.0.1, then the accept: one big file and many 100 KB
# files sent with curl, against the raw loopback limit for the same bytes (socat to socat,
# written to the same disk), and the server's memory above idle. Then a phone's 20 MB upload
# while another address crowds the server, and RUNS rounds of 50 parallel 20 MB uploads.
# A BIG_MB or SMALL_FILES of 0 leaves that part out.
#   bench/share_upload.sh [BIG_MB] [SMALL_FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
big_mb=${1:-2048}
small=${2:-2000}
runs=${3:-10}
for tool in curl socat python3 bc; do
  command -v $tool >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
# Everything on the same disk as the build: the sources, the server's Downloads, the raw sink.
mkdir -p "${QUILLFERN_BENCH_BUILD_DIR:-build-bench}"
work=$(mktemp -d -p "$PWD/${QUILLFERN_BENCH_BUILD_DIR:-build-bench}")
share_data=$work/data
mkdir -p "$work/src/small"
source bench/share/serve.sh
kib() { awk -v k="$1" '$1 == k":" {print $2}' /proc/$pid/status; }
now() { date +%s.%N; }
rate() { echo "scale=0; $1 / 1048576 / $2" | bc; }

head -c $((big_mb * 1048576)) /dev/urandom >"$work/src/big.bin"
for i in $(seq "$small"); do head -c 102400 /dev/urandom >"$work/src/small/f$i.bin"; done
small_bytes=$((small * 102400))
sync

# The raw limit: the same bytes over one loopback connection into a file.
raw() {
  local rport=$((port + 1))
  socat -u -b 1048576 TCP-LISTEN:$rport,reuseaddr OPEN:"$work/raw.bin",creat,trunc &
  local sink=$!
  sleep 0.3
  local t0; t0=$(now)
  "$@" | socat -u -b 1048576 - TCP:127.0.0.1:$rport
  wait $sink
  echo "$(now) - $t0" | bc
}

accepted() { grep -c '^accepted' "$work/out" || true; }
accept() {
  local before; before=$(accepted)
  echo accept >&3
  until [ "$(accepted)" -gt "$before" ]; do sleep 0.05; done
  grep '^accepted' "$work/out" | tail -1
}

idle=$(kib VmRSS)
echo "cores: $(nproc)   (the machine may be busy with other work: figures vary)"
echo "memory idle: $idle KiB"

if [ "$big_mb" -gt 0 ]; then
t0=$(now)
curl -s -o /dev/null -H "x-brambold-token: $token" -H "Expect:" -X POST -T "$work/src/big.bin" \
  "http://127.0.0.1:$port/api/send?batch=big&total=1&name=big.bin"
big_s=$(echo "$(now) - $t0" | bc)
read -r _ n accept_ms < <(accept)
raw_big=$(raw cat "$work/src/big.bin")
echo "one ${big_mb} MB file: upload $(rate $((big_mb * 1048576)) "$big_s") MB/s, raw loopback $(rate $((big_mb * 1048576)) "$raw_big") MB/s" \
     "($(echo "scale=0; 100 * $raw_big / $big_s" | bc) % of raw); accept $accept_ms ms"
echo "memory peak during the big upload and accept: $(( $(kib VmHWM) - idle )) KiB above idle"
rm -f "$work/raw.bin" "$work/src/big.bin"
fi

if [ "$small" -gt 0 ]; then
config="$work/curl.conf"
: >"$config"
for i in $(seq "$small"); do
  [ "$i" -gt 1 ] && echo next >>"$config"
  printf 'url = "http://127.0.0.1:%s/api/send?batch=small&total=%s&name=f%s.bin"\ndata-binary = "@%s"\nheader = "x-brambold-token: %s"\noutput = "/dev/null"\n' \
    "$port" "$small" "$i" "$work/src/small/f$i.bin" "$token" >>"$config"
done
t0=$(now)
curl -s -K "$config"
small_s=$(echo "$(now) - $t0" | bc)
read -r _ n accept_ms < <(accept)
raw_small=$(raw cat "$work"/src/small/*)
echo "$small files of 100 KB: upload $(echo "scale=1; $small / $small_s" | bc) files/s ($(rate $small_bytes "$small_s") MB/s)," \
     "raw loopback $(rate $small_bytes "$raw_small") MB/s ($(echo "scale=0; 100 * $raw_small / $small_s" | bc) % of raw); accept $accept_ms ms"
fi
echo "memory after everything: $(( $(kib VmRSS) - idle )) KiB above idle"

# A paired phone (127.0.0.1) sends a 20 MB photo, alone and while another address (127.0.0.2)
# holds 200 idle and 100 slow connections; the median of five.
head -c $((20 * 1048576)) /dev/urandom >"$work/src/photo.bin"
phone_upload() {
  local t0 code; t0=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "x-brambold-token: $token" -H "Expect:" \
         --data-binary "@$work/src/photo.bin" "http://127.0.0.1:$port/api/send?batch=$1&total=1&name=photo.bin")
  if [ "$code" = 200 ]; then echo "$(now) - $t0" | bc; else echo failed; fi
}
median() { grep -v failed | sort -n | awk '{a[NR] = $1} END {print NR ? a[int((NR + 1) / 2)] : "none"}'; }
clear_received() { accept >/dev/null; rm -rf "$share_data/Downloads/Quillfern"; }
for i in 1 2 3 4 5; do phone_upload "alone$i"; done >"$work/alone"
python3 bench/share/crowd.py "$port" 127.0.0.2 200 100 120 &
crowd=$!
sleep 3
for i in 1 2 3 4 5; do phone_upload "crowded$i"; done >"$work/crowded"
kill $crowd; wait $crowd 2>/dev/null || true
alone_s=$(median <"$work/alone")
crowded_s=$(median <"$work/crowded")
echo "a phone's 20 MB upload: ${alone_s} s alone, ${crowded_s} s beside 200 idle and 100 slow connections" \
     "from another address ($(grep -c failed "$work/crowded" || true) of 5 failed;" \
     "$(echo "scale=2; $crowded_s / $alone_s" | bc)x its time alone)"
clear_received

# Rounds of 50 parallel 20 MB uploads into one batch: a round is complete when every upload is
# answered 200 and the batch waits with all 50.
complete=0
for r in $(seq "$runs"); do
  config="$work/parallel.conf"
  : >"$config"
  for i in $(seq 50); do
    [ "$i" -gt 1 ] && echo next >>"$config"
    printf 'url = "http://127.0.0.1:%s/api/send?batch=par%s&total=50&name=f%s.bin"\ndata-binary = "@%s"\nheader = "x-brambold-token: %s"\nheader = "Expect:"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\n' \
      "$port" "$r" "$i" "$work/src/photo.bin" "$token" >>"$config"
  done
  answered=$(curl -s --no-progress-meter --parallel --parallel-max 50 -K "$config" | grep -c '^200$' || true)
  status=$(curl -s -H "x-brambold-token: $token" "http://127.0.0.1:$port/api/batch?id=par$r")
  [ "$answered" = 50 ] && [ "$status" = '{"status":"waiting"}' ] && complete=$((complete + 1))
  clear_received
done
echo "50 parallel uploads of 20 MB: $complete of $runs rounds complete"
