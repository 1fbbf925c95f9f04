#!/usr/bin/env bash
# What senders that are not paired phones can make the PC hold, against the phone server on
# 127.0.0.1, each sender on its own loopback address:
#   - memory (PSS) above idle after 300 text batches of 1 MB from one address, then 300 more
#     spread over 30 addresses, 30 at a time (goal: at most 64 MB above idle);
#   - then, with those batches dropped, disk held by batches that never complete (total=2, one
#     big file each) from 5 addresses (goal: the bound on what strangers may hold, 32 GiB in
#     all, 16 GiB per address; needs that much free disk);
#   - the right pairing code pairs from one address while another guesses without pause;
#   - a paired phone's 20 MB upload, alone and while 16 other addresses each hold their limit of
#     connections with bodies a byte at a time (goal: it succeeds in under 2x its time alone),
#     and a pairing meanwhile.
#   bench/share_strangers.sh [FILE_MB]
set -euo pipefail
cd "$(dirname "$0")/.."
file_mb=${1:-2048}
mkdir -p "${QUILLFERN_BENCH_BUILD_DIR:-build-bench}"
work=$(mktemp -d -p "$PWD/${QUILLFERN_BENCH_BUILD_DIR:-build-bench}")
share_data=$work/data
source bench/share/serve.sh

pairing_code() {
  echo code >&3
  for _ in $(seq 50); do
    local last
    last=$(tail -n 1 "$work/out")
    [[ $last =~ ^[0-9]{6}$ ]] && { echo "$last"; return; }
    sleep 0.1
  done
}
code=$(pairing_code)

python3 - "$port" "$pid" "$share_data/Downloads/.quillfern-incoming" "$file_mb" "$code" "$work/out" 3>&3 <<'PY'
import collections, concurrent.futures, http.client, json, os, subprocess, sys, threading, time
port, pid, staging, file_mb, code, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6]

def clear_batches():
    os.write(3, b"clear\n")
    for _ in range(100):
        if open(out).read().endswith("cleared\n"): return
        time.sleep(0.1)

def pss_kib():
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Pss:"): return int(line.split()[1])

def post(source, target, body, headers=None, length=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(source, 0))
    h = {"x-brambold-pc": "Stranger"} if headers is None else headers
    try:
        if callable(body):
            c.putrequest("POST", target)
            for k, v in h.items(): c.putheader(k, v)
            c.putheader("Content-Length", str(length))
            c.endheaders()
            try:
                for piece in body(): c.send(piece)
            except OSError:
                pass
        else:
            c.request("POST", target, body=body, headers=h)
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        return 0
    finally:
        c.close()

idle = pss_kib()
print(f"idle: {idle // 1024} MB PSS")
megabyte = b"t" * 1_000_000
answers = collections.Counter()
for i in range(300):
    answers[post("127.0.0.2", f"/api/text?batch=one{i}", megabyte)] += 1
print(f"300 text batches of 1 MB from one address: answers {dict(answers)}, "
      f"{(pss_kib() - idle) / 1024:.1f} MB above idle")
answers = collections.Counter()
with concurrent.futures.ThreadPoolExecutor(30) as pool:
    jobs = [pool.submit(post, f"127.0.1.{i % 30 + 1}", f"/api/text?batch=many{i}", megabyte) for i in range(300)]
    for j in jobs: answers[j.result()] += 1
print(f"300 more over 30 addresses, 30 at a time: answers {dict(answers)}, "
      f"{(pss_kib() - idle) / 1024:.1f} MB above idle (goal: at most 64)")

clear_batches()
chunk = b"\0" * (1 << 20)
def big_file():
    for _ in range(file_mb): yield chunk
answers = collections.Counter()
for a in range(5):
    for i in range(10):
        answers[post(f"127.0.2.{a + 1}", f"/api/send?batch=open{a}x{i}&total=2&name=f.bin", big_file,
                     length=file_mb << 20)] += 1
held = subprocess.run(["du", "-sb", staging], capture_output=True, text=True).stdout.split()[0]
print(f"unfinished batches of {file_mb} MB, 10 from each of 5 addresses: answers {dict(answers)}, "
      f"{int(held) / (1 << 30):.2f} GiB on disk (bound: 32 GiB in all, 16 GiB per address)")

stop = threading.Event()
guesses = collections.Counter()
wrong = "000000" if code != "000000" else "000001"
def guess():
    while not stop.is_set():
        guesses[post("127.0.3.1", "/api/pair", json.dumps({"code": wrong, "name": "guess"}), {})] += 1
guesser = threading.Thread(target=guess)
guesser.start()
time.sleep(1)
start = time.monotonic()
paired = post("127.0.3.2", "/api/pair", json.dumps({"code": code, "name": "mine"}), {})
took = (time.monotonic() - start) * 1000
time.sleep(1)
stop.set()
guesser.join()
print(f"pairing with the right code while another address guesses: answer {paired} in {took:.0f} ms; "
      f"the guesser's answers {dict(guesses)}")
PY
echo "the pairing code after the guessing: $(pairing_code) (before: $code)"

# The phone sends from 127.0.0.1; the host with many addresses from 127.0.4.1 to 127.0.4.16, 64
# connections each (what one address may hold), each a pairing head and a body byte every 20 s,
# reopened as soon as the server closes one. The median of three uploads.
echo clear >&3
head -c $((20 * 1048576)) /dev/urandom >"$work/photo.bin"
now() { date +%s.%N; }
phone_upload() {
  local t0 code; t0=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "x-brambold-token: $token" -H "Expect:" \
         --data-binary "@$work/photo.bin" "http://127.0.0.1:$port/api/send?batch=$1&total=1&name=photo.bin" || true)
  if [ "$code" = 200 ]; then echo "$(now) - $t0" | bc; else echo "failed $code"; fi
}
median() { { grep -v failed || true; } | sort -n | awk '{a[NR] = $1} END {print NR ? a[int((NR + 1) / 2)] : "none"}'; }
for i in 1 2 3; do phone_upload "alone$i"; done >"$work/alone"
python3 bench/share/slow_bodies.py "$port" 16 64 20 90 2>"$work/held" &
flood=$!
sleep 8
held_before=$(tail -n 1 "$work/held")
for i in 1 2 3; do phone_upload "flooded$i"; done >"$work/flooded"
t0=$(now)
pair_code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
            --data "{\"code\":\"$(pairing_code)\",\"name\":\"mine\"}" "http://127.0.0.1:$port/api/pair" || true)
pair_s=$(echo "$(now) - $t0" | bc)
held_after=$(tail -n 1 "$work/held")
kill $flood; wait $flood 2>/dev/null || true
alone_s=$(median <"$work/alone")
flooded_s=$(median <"$work/flooded")
echo "a phone's 20 MB upload: ${alone_s} s alone, ${flooded_s} s while 16 addresses hold 64 slow bodies each" \
     "($(grep -c failed "$work/flooded" || true) of 3 failed; $(echo "scale=2; $flooded_s / $alone_s" | bc)x its time alone;" \
     "the flood's connections open: ${held_before#held } before, ${held_after#held } after)"
echo "pairing with the right code meanwhile: answer $pair_code in $(printf '%.0f' "$(echo "$pair_s * 1000" | bc)") ms"
