#!/usr/bin/env bash
# What senders that are not paired phones can make the PC hold, against the phone server on
# 127.0.0.1, each sender on its own loopback address, with the download folder on a disk of its
# own (a 600 MB tmpfs; mounting it needs root):
#   - memory (PSS) above idle after 300 text batches of 1 MB from one address, then 300 more
#     spread over 30 addresses, 30 at a time (goal: at most 64 MB above idle);
#   - a real PC's send after 32 uploads announcing 40 GB from four addresses, each refused
#     before its body (goal: accepted);
#   - then, with those batches dropped, disk held by batches that never complete (total=2, one
#     FILE_MB file each, 8 from each of 5 addresses), and a paired phone's upload of what the
#     disk has left above its 64 MB margin (goal: strangers hold at most half of what was free
#     above the margin, and the phone's upload is accepted);
#   - the right pairing code pairs from one address while another guesses without pause;
#   - a paired phone's 20 MB upload, alone and while 16 other addresses each hold their limit of
#     connections with bodies a byte at a time (goal: it succeeds in under 2x its time alone),
#     and a pairing meanwhile;
#   - places held by another host's paced bodies and stale batches (see places_hold below);
#   - two copies of the program on a LAN of namespaces during the churn, beside addresses at
#     their bounds, and the phone's time and the program's CPU time under the churn (see
#     two_instances below).
#   bench/share_strangers.sh [FILE_MB [BIG_MB]]
# (BIG_MB: the size of the fifth pass's large send, 2048 unless given; CHURN_SECONDS: how long
# the churn with two instances runs while the receiver's memory is sampled, 600 unless given.)
set -euo pipefail
cd "$(dirname "$0")/.."
# QUILLFERN_STRANGERS=announce runs only the nearby list's newcomer during a flood (block at the
# end), =announce300 only its flood of 300 addresses beyond one /24 every 4 s.
if [ "${QUILLFERN_STRANGERS:-}" = announce ]; then exec bench/share_announce.sh; fi
if [ "${QUILLFERN_STRANGERS:-}" = announce300 ]; then exec bench/share_announce.sh 300:4; fi
# =pagestall runs only the real program's window with its Share page open and 2,000 waiting.
if [ "${QUILLFERN_STRANGERS:-}" = pagestall ]; then exec bench/share_page_stall.sh; fi
file_mb=${1:-40}
big_mb=${2:-2048}
source bench/share/tmpfs_downloads.sh
serve_on_tmpfs 600m quillfern-bench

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

# QUILLFERN_STRANGERS=earlier runs only the cases before the fourth pass, =new only the fourth
# pass's, =fifth only the fifth pass's, =staged only the staged file case, =announce only the
# nearby list's newcomer during a flood, =instances only two copies of the program sending during
# the churn, =churn10 only the receiver's memory, threads and descriptors through that churn,
# =bounds40, =bounds250, =twosends, =answers70, =answers250, =cpu, =cpupage and =page only that case
# of two copies, =texts only the texts turned down, =forged only the forged flood, =slowreaders,
# =announced and =bound257 only that case of places held to their bound.
cases=${QUILLFERN_STRANGERS:-all}
skip() { [ "$cases" != all ] && [ "$cases" != "$1" ]; }
skip earlier || python3 - "$port" "$pid" "$share_data/Downloads" "$file_mb" "$code" "$work/out" "$token" 3>&3 <<'PY'
import collections, concurrent.futures, http.client, json, os, subprocess, sys, threading, time
port, pid, downloads, file_mb, code, out, token = (int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]),
                                                   sys.argv[5], sys.argv[6], sys.argv[7])
staging = os.path.join(downloads, ".quillfern-incoming")
MB = 1 << 20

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
answers = collections.Counter()
for a in range(4):
    for i in range(8):
        answers[post(f"127.0.2.{a + 1}", f"/api/send?batch=empty{a}x{i}&total=2", lambda: iter(()),
                     length=40_000_000_000)] += 1
real = post("127.0.2.5", "/api/send?batch=real&name=note.txt", b"hello", {"x-brambold-pc": "Laptop"})
print(f"32 uploads announcing 40 GB from 4 addresses: answers {dict(answers)}; "
      f"then a real PC's send from a fifth: answer {real} (goal: 200)")

clear_batches()
def free_bytes():
    st = os.statvfs(downloads)
    return st.f_bavail * st.f_frsize
chunk = b"\0" * MB
def big_file():
    for _ in range(file_mb): yield chunk
free_before = free_bytes()
answers = collections.Counter()
for i in range(8):
    for a in range(5):
        answers[post(f"127.0.3.{a + 1}", f"/api/send?batch=open{a}x{i}&total=2&name=f.bin", big_file,
                     length=file_mb * MB)] += 1
held = int(subprocess.run(["du", "-sb", staging], capture_output=True, text=True).stdout.split()[0])
free = free_bytes()
print(f"unfinished batches of {file_mb} MB, 8 from each of 5 addresses, on a {free_before // MB} MB free disk: "
      f"answers {dict(answers)}, {held / MB:.0f} MB held, {free // MB} MB left "
      f"(goal: at most {(free_before - 64 * MB) // 2 // MB} MB held)")
rest = free - 65 * MB
def phone_file():
    for _ in range(rest // MB): yield chunk
    yield b"\0" * (rest % MB)
start = time.monotonic()
answer = post("127.0.0.1", "/api/send?batch=phone&name=rest.bin", phone_file, {"x-brambold-token": token}, length=rest)
print(f"the paired phone's upload of what is left above the margin, {rest / MB:.0f} MB: answer {answer} "
      f"in {time.monotonic() - start:.1f} s (goal: 200)")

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
skip earlier || echo "the pairing code after the guessing: $(pairing_code) (before: $code)"

# The phone sends from 127.0.0.1; the host with many addresses from 127.0.4.1 to 127.0.4.16, 64
# connections each (what one address may hold), each a pairing head and a body byte every 20 s,
# reopened as soon as the server closes one. The median of three uploads.
echo clear >&3
head -c $((20 * 1048576)) /dev/urandom >"$work/photo.bin"
now() { date +%s.%N; }
# phone_upload BATCH [PORT TOKEN]
phone_upload() {
  local t0 code; t0=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "x-brambold-token: ${3:-$token}" -H "Expect:" \
         --data-binary "@$work/photo.bin" "http://127.0.0.1:${2:-$port}/api/send?batch=$1&total=1&name=photo.bin" || true)
  if [ "$code" = 200 ]; then echo "$(now) - $t0" | bc; else echo "failed $code"; fi
}
median() { { grep -v failed || true; } | sort -n | awk '{a[NR] = $1} END {print NR ? a[int((NR + 1) / 2)] : "none"}'; }
phone_flood() {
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
}
skip earlier || phone_flood

# Places taken and held by another host, on a second server whose download folder is on the
# real disk (the 2 GB send needs room): 16 addresses x 16 chunked uploads at 4 KB/s reopened at
# once when cut, then 4 addresses x 8 batches given a byte every few seconds; during each, a
# real PC sends from 10 new addresses and the paired phone sends 20 MB three times (goal: 10 of
# 10, and the phone within 1.5x its time alone), and a real PC sends 2 GB at 10 MB/s beside the
# batches (goal: taken and accepted). Then 256 honest uploads at 4x the least pace (4 KB/s for
# 25 s) on a machine loaded with `yes` loops (goal: none cut).
places_server() {
  local dir=$work/places
  mkdir -p "$dir/data/Downloads"
  rm -f "$dir/in"; mkfifo "$dir/in"
  "$build/bench/share/bench_share" serve "$dir/data" <"$dir/in" >"$dir/out" &
  places_pid=$!
  exec 4>"$dir/in"
  for _ in $(seq 50); do [ -s "$dir/out" ] && break; sleep 0.1; done
  read -r places_port places_token <"$dir/out"
}
# places_accept [PREFIX]: accepts the waiting batches (those whose id starts with PREFIX).
places_accept() {
  local before; before=$(grep -c '^accepted' "$work/places/out" || true)
  echo "accept ${1:-}" >&4
  for _ in $(seq 300); do
    [ "$(grep -c '^accepted' "$work/places/out" || true)" -gt "$before" ] && return
    sleep 0.1
  done
}
# A real PC's send of 1 MB from 127.0.6.N; accepted when it arrives, so its batch doesn't wait.
real_pc_sends() {
  local ok=0 code
  for n in $(seq 10); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface "127.0.6.$((n + $1))" -H 'x-brambold-pc: Laptop' \
           -H 'Expect:' --data-binary "@$work/pc.bin" \
           "http://127.0.0.1:$places_port/api/send?batch=real$1x$n&total=1&name=pc.bin" || true)
    [ "$code" = 200 ] && ok=$((ok + 1))
    places_accept real
    sleep 1
  done
  echo "$ok"
}
places_phone() {
  for i in 1 2 3; do phone_upload "$1$i" "$places_port" "$places_token"; done | median
}
places_hold() {
  head -c 1048576 /dev/urandom >"$work/pc.bin"
  places_server
  local alone; alone=$(places_phone palone)

  python3 bench/share/paced_uploads.py hold "$places_port" 16 16 4096 100 5 2>"$work/bodies" &
  local flood=$!
  sleep 8
  local real; real=$(real_pc_sends 0)
  local during; during=$(places_phone pbodies)
  local held; held=$(tail -n 1 "$work/bodies")
  kill $flood; wait $flood 2>/dev/null || true
  echo "16 addresses x 16 uploads at 4 KB/s, reopened when cut ($held): a real PC's sends from new addresses" \
       "$real of 10 taken; the phone's 20 MB ${during} s (alone ${alone} s, $(echo "scale=2; $during / $alone" | bc)x)"

  python3 bench/share/stale_batches.py "$places_port" 4 8 3 400 8 2>"$work/batches" &
  local hold=$!
  sleep 15  # every batch open, and older than a pace window
  real=$(real_pc_sends 20)
  during=$(places_phone pbatches)
  echo "4 addresses x 8 batches of a byte every 3 s (answers so far $(tail -n 1 "$work/batches")):" \
       "a real PC's sends from new addresses $real of 10 taken; the phone's 20 MB ${during} s" \
       "($(echo "scale=2; $during / $alone" | bc)x alone)"
  truncate -s 2G "$work/big.bin"
  local t0 code; t0=$(now)
  code=$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.7.1 -H 'x-brambold-pc: Laptop' -H 'Expect:' \
         --limit-rate 10M -X POST -T "$work/big.bin" \
         "http://127.0.0.1:$places_port/api/send?batch=big&total=1&name=big.bin" || true)
  local took; took=$(echo "$(now) - $t0" | bc)
  places_accept
  local got; got=$(stat -c %s "$work/places/data/Downloads/Quillfern/big.bin" 2>/dev/null || echo 0)
  echo "a real PC's 2 GB at 10 MB/s beside the batches: answer $code in ${took} s; accepted ${got} bytes" \
       "(answers to the batches $(tail -n 1 "$work/batches"))"
  rm -f "$work/big.bin" "$work/places/data/Downloads/Quillfern/big.bin"
  kill $hold; wait $hold 2>/dev/null || true

  echo clear >&4
  # As many `yes` loops as bring the load to 30 (the machine may be busy already).
  local hogs=() load n
  n=$((30 - $(cut -d. -f1 /proc/loadavg)))
  for _ in $(seq "$n"); do yes >/dev/null & hogs+=($!); done
  [ "$n" -gt 0 ] && sleep 10
  load=$(cut -d' ' -f1 /proc/loadavg)
  local answers; answers=$(python3 bench/share/paced_uploads.py honest "$places_port" 16 16 4096 25 9)
  load="$load-$(cut -d' ' -f1 /proc/loadavg)"
  if [ ${#hogs[@]} -gt 0 ]; then kill "${hogs[@]}"; wait "${hogs[@]}" 2>/dev/null || true; fi
  echo "256 uploads at 4 KB/s for 25 s from 16 addresses, load $load: answers $answers (goal: all 200)"
  exec 4>&-; wait $places_pid 2>/dev/null || true
}
skip earlier || places_hold

# Fourth pass, on a server like the one above, the phone sending 20 MB three times during each
# (goal: within 1.5x its time alone):
#   - 4 addresses x 8 batches (total=500) each given a 2 KB item every 2 s, 32 KiB/s in all, and
#   - 32 complete one-byte batches from 4 addresses (sent again only once taken): during each, a
#     real PC sends 1 MB from 10 new addresses (goal: 10 of 10);
#   - during the second, a PC whose address has one batch waiting sends 10 more, each accepted
#     when it arrives (goal: 10 of 10), then 8 left waiting (refused once it holds as many as
#     the address holding the most: others hold the places); with the hold gone, a PC sends 9
#     left waiting (goal: refused at the ninth with "Too many of your transfers are waiting on
#     this PC. Try again once they are answered.");
#   - a 50 MB upload at 10 MB/s whose staged file is cut to 1000 bytes 2 s in (goal: 500, and
#     nothing of it kept).
fourth_pass() {
  head -c 1048576 /dev/urandom >"$work/pc.bin"
  places_server
  local alone; alone=$(places_phone falone)

  python3 bench/share/stale_batches.py "$places_port" 4 8 2 300 10 2048 2>"$work/moving" &
  local hold=$!
  sleep 8
  local real; real=$(real_pc_sends 40)
  local during; during=$(places_phone fmoving)
  echo "4 addresses x 8 batches given 2 KB every 2 s (answers so far $(tail -n 1 "$work/moving")):" \
       "a real PC's sends from new addresses $real of 10 taken; the phone's 20 MB ${during} s" \
       "(alone ${alone} s, $(echo "scale=2; $during / $alone" | bc)x)"
  kill $hold; wait $hold 2>/dev/null || true
  echo clear >&4

  python3 bench/share/stale_batches.py "$places_port" 4 8 3 300 11 1 1 2>"$work/finished" &
  hold=$!
  sleep 8
  real=$(real_pc_sends 60)
  during=$(places_phone ffinished)
  # A PC that has one batch waiting sends again, ten times, each accepted as it arrives.
  local ok=0 code n
  code=$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.8.1 -H 'x-brambold-pc: PCA' \
         --data-binary x "http://127.0.0.1:$places_port/api/send?batch=keep&total=1&name=a.txt" || true)
  for n in $(seq 10); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.8.1 -H 'x-brambold-pc: PCA' -H 'Expect:' \
           --data-binary "@$work/pc.bin" "http://127.0.0.1:$places_port/api/send?batch=next$n&total=1&name=pc.bin" || true)
    [ "$code" = 200 ] && ok=$((ok + 1))
    places_accept next
  done
  local answers="" body
  for n in $(seq 8); do
    body=$(curl -s -w ' %{http_code}' --interface 127.0.8.1 -H 'x-brambold-pc: PCA' \
           --data-binary x "http://127.0.0.1:$places_port/api/send?batch=more$n&total=1&name=a.txt" || true)
    answers="$answers ${body##* }"
  done
  echo "32 complete one-byte batches from 4 addresses (answers so far $(tail -n 1 "$work/finished")):" \
       "a real PC's sends from new addresses $real of 10 taken; the phone's 20 MB ${during} s" \
       "($(echo "scale=2; $during / $alone" | bc)x alone); a PC with one batch waiting got $ok of 10 more" \
       "through; then, sending 8 more, answers${answers}, the last: \"${body% *}\""
  kill $hold; wait $hold 2>/dev/null || true
  echo clear >&4
  # With room for it, a PC sends until it holds its own number of batches.
  answers=""
  for n in $(seq 9); do
    body=$(curl -s -w ' %{http_code}' --interface 127.0.8.3 -H 'x-brambold-pc: PCA' \
           --data-binary x "http://127.0.0.1:$places_port/api/send?batch=own$n&total=1&name=a.txt" || true)
    answers="$answers ${body##* }"
  done
  echo "with the hold gone, a PC sending 9 batches left waiting: answers${answers}, the last: \"${body% *}\"" \
       "(goal: its own sentence at the ninth)"
  echo clear >&4

  head -c $((50 * 1048576)) /dev/urandom >"$work/fifty.bin"
  local staged=$work/places/data/Downloads/.quillfern-incoming/cutshort/fifty.bin
  (for _ in $(seq 100); do [ -e "$staged" ] && break; sleep 0.05; done; sleep 2; truncate -s 1000 "$staged") &
  local cutter=$!
  ( places_phone fcut >"$work/cutphone" ) &
  local phone=$!
  body=$(curl -s -w ' %{http_code}' --interface 127.0.8.2 -H 'x-brambold-pc: PCA' -H 'Expect:' --limit-rate 10M \
         --data-binary "@$work/fifty.bin" "http://127.0.0.1:$places_port/api/send?batch=cutshort&total=1&name=fifty.bin" || true)
  wait $cutter 2>/dev/null || true
  wait $phone 2>/dev/null || true
  local kept; kept=$(find "$work/places/data/Downloads" -name 'fifty*' | wc -l)
  echo "a 50 MB upload whose staged file was cut to 1000 bytes 2 s in: answer ${body##* } (\"${body% *}\")," \
       "$kept files of it kept (goal: 500, 0); the phone's 20 MB meanwhile $(cat "$work/cutphone") s" \
       "($(echo "scale=2; $(cat "$work/cutphone") / $alone" | bc)x alone)"
  exec 4>&-; wait $places_pid 2>/dev/null || true
}
skip new || fourth_pass

# Fifth pass, on a server like the ones above, with the phone sending 20 MB three times during
# each case (goal: within 1.5x its time alone). A real PC's batches are never declined or cut by
# anyone but the user (goal: 10 of 10 each):
#   - an honest PC's 2 batches wait beside 30 one-batch addresses, and 10 fresh addresses send a
#     byte each: are both still waiting? (10 rounds);
#   - a BIG_MB send at 50 MB/s beside 31 waiting one-byte batches, fresh one-byte sends from 3 s
#     on (goal: 200, waiting, accepted whole);
#   - a real PC sends 10 x 1 MB, each checked 2 s after it arrived and then accepted, while 34
#     addresses send one-byte batches again as soon as theirs is taken;
#   - 250 addresses with a waiting batch each, then 250 with an upload each at the least pace
#     (1.2 KB/s): a real PC's 1 MB sends from fresh addresses (goal: 10 of 10).
# places_clear: drops every batch of the places server.
places_clear() {
  local before; before=$(grep -c '^cleared' "$work/places/out" || true)
  echo clear >&4
  for _ in $(seq 100); do
    [ "$(grep -c '^cleared' "$work/places/out" || true)" -gt "$before" ] && return
    sleep 0.1
  done
}
# batch_status ID: what the places server says of a batch.
batch_status() {
  curl -s -H 'x-brambold-pc: Laptop' "http://127.0.0.1:$places_port/api/batch?id=$1" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["status"])' 2>/dev/null || echo "no answer"
}
# one_byte SOURCE BATCH: a one-byte batch that waits; prints the answer's status.
one_byte() {
  curl -s -o /dev/null -w '%{http_code}\n' --interface "$1" -H 'x-brambold-pc: Stranger' --data-binary x \
       "http://127.0.0.1:$places_port/api/send?batch=$2&total=1&name=x.bin" || echo 0
}
# counts: the lines of its input as {line: count}.
counts() { sort | uniq -c | awk '{printf "%s%s: %s", (NR > 1 ? ", " : "{"), $2, $1} END {print "}"}'; }
# ratio TIME: to the phone's time alone.
ratio() { echo "scale=2; $1 / $alone" | bc; }
fifth_pass() {
  head -c 1048576 /dev/urandom >"$work/pc.bin"
  places_server
  alone=$(places_phone walone)

  # An honest PC's two waiting batches, thirty one-batch addresses, fresh ones.
  ( places_phone wwaiting >"$work/phone" ) &
  local phone=$! kept=0 round fresh="" i
  for round in $(seq 0 9); do
    places_clear
    for b in a b; do
      curl -s -o /dev/null --interface 127.0.30.1 -H 'x-brambold-pc: Laptop' -H 'Expect:' --data-binary "@$work/pc.bin" \
           "http://127.0.0.1:$places_port/api/send?batch=honest${round}$b&total=1&name=pc.bin" || true
    done
    local senders=()
    for i in $(seq 30); do one_byte "127.0.31.$i" "s${round}x$i" >/dev/null & senders+=($!); done
    wait "${senders[@]}"
    for i in $(seq 10); do fresh="$fresh $(one_byte "127.0.32.$((round * 10 + i))" "f${round}x$i")"; done
    [ "$(batch_status "honest${round}a")" = waiting ] && [ "$(batch_status "honest${round}b")" = waiting ] &&
      kept=$((kept + 1))
  done
  wait $phone
  echo "an honest PC's 2 waiting batches beside 30 one-batch addresses, 10 fresh one-byte sends a round:" \
       "both still waiting in $kept of 10 rounds (goal: 10); the fresh sends' answers:" \
       "$(echo $fresh | tr ' ' '\n' | counts); the phone's 20 MB $(cat "$work/phone") s" \
       "(alone ${alone} s, $(ratio "$(cat "$work/phone")")x)"
  places_clear

  # A large send at 50 MB/s beside 31 waiting batches and fresh one-byte sends.
  python3 bench/share/stale_batches.py "$places_port" 31 1 3 600 33 1 1 2>"$work/waiting31" &
  local hold=$!
  sleep 5
  ( places_phone wbig >"$work/phone" ) &
  phone=$!
  truncate -s "${big_mb}M" "$work/big.bin"
  ( sleep 3; for i in $(seq 20); do one_byte "127.0.35.$i" "late$i"; sleep 0.5; done >"$work/late" ) &
  local late=$! t0 body took status got
  t0=$(now)
  body=$(curl -s -w ' %{http_code}' --interface 127.0.34.1 -H 'x-brambold-pc: Laptop' -H 'Expect:' --limit-rate 50M \
         -X POST -T "$work/big.bin" "http://127.0.0.1:$places_port/api/send?batch=bigone&total=1&name=big.bin" || true)
  took=$(echo "$(now) - $t0" | bc)
  wait $late
  status=$(batch_status bigone)
  places_accept bigone
  got=$(stat -c %s "$work/places/data/Downloads/Quillfern/big.bin" 2>/dev/null || echo 0)
  wait $phone
  echo "a real PC's $big_mb MB at 50 MB/s beside 31 waiting one-byte batches and 20 fresh one-byte sends" \
       "(answers $(counts <"$work/late")): answer ${body##* } (\"${body% *}\") in ${took} s," \
       "then $status, accepted $got of $((big_mb * 1048576)) bytes; the phone's 20 MB $(cat "$work/phone") s" \
       "($(ratio "$(cat "$work/phone")")x alone)"
  rm -f "$work/big.bin" "$work/places/data/Downloads/Quillfern/big.bin"
  kill $hold; wait $hold 2>/dev/null || true
  places_clear

  # A real PC's ten sends while 34 addresses send again as soon as theirs is taken.
  python3 bench/share/stale_batches.py "$places_port" 34 1 0.5 600 36 1 1 2>"$work/resending" &
  hold=$!
  sleep 5
  ( places_phone wresend >"$work/phone" ) &
  phone=$!
  local arrived=0 code seen="" n
  for n in $(seq 10); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.37.1 -H 'x-brambold-pc: Laptop' -H 'Expect:' \
           --data-binary "@$work/pc.bin" "http://127.0.0.1:$places_port/api/send?batch=ten$n&total=1&name=pc.bin" || true)
    sleep 2
    status=$(batch_status "ten$n")
    places_accept "ten$n"
    [ "$code" = 200 ] && [ "$status" = waiting ] && [ "$(batch_status "ten$n")" = accepted ] && arrived=$((arrived + 1))
    seen="$seen $code/$status"
  done
  wait $phone
  echo "a real PC's 10 x 1 MB while 34 addresses resend as soon as theirs is taken (their answers" \
       "$(tail -n 1 "$work/resending")): $arrived of 10 waited and were accepted (goal: 10; answer/status 2 s on:$seen);" \
       "the phone's 20 MB $(cat "$work/phone") s ($(ratio "$(cat "$work/phone")")x alone)"
  kill $hold; wait $hold 2>/dev/null || true
  places_clear

  # 250 addresses with one waiting batch each, then 250 with one upload each at the least pace.
  python3 bench/share/stale_batches.py "$places_port" 250 1 3 600 38 1 1 2>"$work/waiting250" &
  hold=$!
  sleep 15
  ( places_phone w250 >"$work/phone" ) &
  phone=$!
  local real; real=$(real_pc_sends 80)
  wait $phone
  echo "250 addresses with a waiting batch each (answers $(tail -n 1 "$work/waiting250")): a real PC's sends" \
       "from fresh addresses $real of 10 taken (goal: 10); the phone's 20 MB $(cat "$work/phone") s" \
       "($(ratio "$(cat "$work/phone")")x alone)"
  kill $hold; wait $hold 2>/dev/null || true
  places_clear
  python3 bench/share/paced_uploads.py hold "$places_port" 250 1 1200 600 39 2>"$work/paced250" &
  hold=$!
  sleep 15
  ( places_phone w250paced >"$work/phone" ) &
  phone=$!
  real=$(real_pc_sends 100)
  wait $phone
  echo "250 addresses with an upload each at 1.2 KB/s ($(tail -n 1 "$work/paced250")): a real PC's sends from" \
       "fresh addresses $real of 10 taken (goal: 10); the phone's 20 MB $(cat "$work/phone") s" \
       "($(ratio "$(cat "$work/phone")")x alone)"
  kill $hold; wait $hold 2>/dev/null || true
  exec 4>&-; wait $places_pid 2>/dev/null || true
}
skip fifth || fifth_pass

# veth_pair A B ADDRESS_A ADDRESS_B: two network namespaces joined by a veth pair, loopback up in
# each; the caller's exit trap removes them.
veth_pair() {
  ip netns add "$1"
  ip netns add "$2"
  ip link add "v$1" netns "$1" type veth peer name "v$2" netns "$2"
  ip -n "$1" addr add "$3" dev "v$1"
  ip -n "$2" addr add "$4" dev "v$2"
  local ns
  for ns in "$1" "$2"; do ip -n "$ns" link set lo up; ip -n "$ns" link set "v$ns" up; done
}
# ---- places held to their bound (QUILLFERN_STRANGERS=slowreaders, =announced or =bound257) ----
# On a server like the ones above whose download folder is a tmpfs of 100 GB (its size is only a
# ceiling: the disk reads 100 GB free, and the few MB written take memory), strangers hold what
# they may (bench/share/held_places.py) while a real PC sends 1 MB from 10 fresh addresses
# (goal: 10 of 10):
#   - slowreaders: 10 addresses x 64 connections each asking for the phone page 1000 times at
#     once with a 64 KB receive buffer and reading 48 KB every 30 s, for SLOW_SECONDS (240); the
#     sends from 40 s on, 10 s apart; the server's threads, descriptors and send queues at the end;
#   - announced: 2, then 3 addresses each starting a batch with the longest length it is let
#     send, then sending 2 KB a second;
#   - bound257: 257 addresses each with 6 batches of a byte waiting and 2 uploads at 1.2 KB/s.
held_places() (  # held_places CASE
  mkdir -p "$work/places/data/Downloads"
  mount -t tmpfs -o size=100g,mode=0700 quillfern-held "$work/places/data/Downloads"
  trap 'exec 4>&-; wait $places_pid 2>/dev/null; umount "$work/places/data/Downloads"' EXIT
  head -c 1048576 /dev/urandom >"$work/pc.bin"
  places_server
  local hold real n=120
  # spaced_sends FIRST GAP: real_pc_sends with GAP seconds between sends.
  spaced_sends() {
    local ok=0 code i
    for i in $(seq 10); do
      code=$(curl -s -o /dev/null -w '%{http_code}' --interface "127.0.6.$(($1 + i))" -H 'x-brambold-pc: Laptop' \
             -H 'Expect:' --data-binary "@$work/pc.bin" \
             "http://127.0.0.1:$places_port/api/send?batch=held$1x$i&total=1&name=pc.bin" || true)
      [ "$code" = 200 ] && ok=$((ok + 1))
      echo "$code" >>"$work/held-codes"
      places_accept held
      sleep "$2"
    done
    echo "$ok"
  }
  : >"$work/held-codes"
  case $1 in
    slowreaders)
      python3 bench/share/held_places.py readers "$places_port" 10 "${SLOW_SECONDS:-240}" 2>"$work/held" &
      hold=$!
      sleep 40
      real=$(spaced_sends 120 10)
      local threads fds queued
      threads=$(awk '/^Threads:/ {print $2}' "/proc/$places_pid/status")
      fds=$(ls "/proc/$places_pid/fd" | wc -l)
      queued=$(ss -tnH state established "( sport = :$places_port )" | awk '{q += $2} END {print int(q / 1048576)}')
      echo "10 addresses x 64 connections asking for the page 1000 times, reading 48 KB every 30 s" \
           "($(tail -n 1 "$work/held")): a real PC's sends $real of 10 taken (goal: 10; answers" \
           "$(counts <"$work/held-codes")); the server holds $threads threads, $fds descriptors, $queued MB in its send queues"
      kill $hold; wait $hold 2>/dev/null || true
      ;;
    announced)
      for n in 2 3; do
        python3 bench/share/held_places.py announce "$places_port" "$n" 600 2>"$work/held" &
        hold=$!
        for _ in $(seq 600); do grep -q '^announcing' "$work/held" && break; sleep 0.5; done
        real=$(spaced_sends $((100 + 10 * n)) 1)
        echo "$n addresses each announcing the most it may send, at 2 KB/s ($(grep -c holds "$work/held")" \
             "taken: $(grep holds "$work/held" | awk '{print $6}' | paste -sd ' ') GB; $(tail -n 1 "$work/held")):" \
             "a real PC's sends $real of 10 taken (goal: 10; answers $(counts <"$work/held-codes"))"
        kill $hold; wait $hold 2>/dev/null || true
        : >"$work/held-codes"
        places_clear
      done
      ;;
    bound257)
      python3 bench/share/held_places.py bound "$places_port" 257 900 2>"$work/held" &
      hold=$!
      for _ in $(seq 600); do grep -q 'uploads open' "$work/held" && break; sleep 0.5; done
      sleep 15
      real=$(spaced_sends 150 1)
      echo "257 addresses each at its bound ($(tail -n 1 "$work/held")): a real PC's sends $real of 10" \
           "taken (goal: 10; answers $(counts <"$work/held-codes"))"
      kill $hold; wait $hold 2>/dev/null || true
      ;;
  esac
)
skip slowreaders || held_places slowreaders
skip announced || held_places announced
skip bound257 || held_places bound257
# ---- end of places held to their bound ----

# The nearby list under made-up announcements, in two network namespaces joined by a veth pair
# so that no broadcast leaves this machine. PC-A runs in one. In the other, a host sends 70 hellos
# with made-up ids named "PC-B" every 2 s, from one address and then from each of 16 addresses,
# while a real PC-B starts beside it: how long until PC-A lists PC-B (goal: within 10 s) and how
# many entries each flooding address holds. Then one flooding address announces PC-B's own id
# with a port of its own for 20 s, longer than an entry's life, while PC-B still announces: where
# PC-A's entry points, second by second, and where three sends to PC-B go (goal: PC-B, always).
nearby_flood() (
  cmake --build "$build" --target bench_nearby >/dev/null
  local a=qfnear$$a b=qfnear$$b
  trap 'ip netns del '"$a"' 2>/dev/null; ip netns del '"$b"' 2>/dev/null' EXIT
  veth_pair "$a" "$b" 10.78.0.1/24 10.78.0.2/24
  for host in 3 $(seq 10 25) $(seq 30 149); do ip -n "$b" addr add "10.78.0.$host/24" dev "v$b"; done
  ip netns exec "$b" python3 - "$build/bench/share/bench_nearby" "$a" "$work" "$cases" <<'PY'
import functools, json, os, random, socket, sys, threading, time
driver, ns_a, work, cases = sys.argv[1:5]

sys.path.insert(0, os.path.join(os.getcwd(), "bench", "share"))
import nearby_pc
from nearby_pc import hello
Pc = functools.partial(nearby_pc.Pc, driver, "10.78.0.255")

class Announcer(threading.Thread):
    """Sends `hellos` to PC-A from `sources` every `every` seconds until stopped."""
    def __init__(self, sources, hellos, every):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.socks = []
        for source in sources:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((source, 0))
            self.socks.append(s)
        self.hellos, self.every = hellos, every
        self.start()
    def run(self):
        while not self.stop.is_set():
            for s in self.socks:
                for h in self.hellos: s.sendto(h, ("10.78.0.1", 47613))
            self.stop.wait(self.every)
    def end(self):
        self.stop.set()
        self.join()

def by_address(peers):
    held = {}
    for name, addr in peers.values():
        host = addr.rsplit(":", 1)[0]
        held[host] = held.get(host, 0) + 1
    return held

pc_a = Pc("PC-A", f"{work}/nearby-a", ns_a)
def earlier():
    forged = [hello("%016x" % random.getrandbits(64), "PC-B", 47613) for _ in range(70)]
    pc_b = None
    for label, sources in (("one address", ["10.78.0.3"]), ("16 addresses", [f"10.78.0.{h}" for h in range(10, 26)])):
        flood = Announcer(sources, forged, 2)
        time.sleep(3)
        before = pc_a.peers()
        if pc_b: pc_b.stop()
        start = time.monotonic()
        pc_b = Pc("PC-B", f"{work}/nearby-b-{len(sources)}")
        listed = None
        while time.monotonic() - start < 30:
            if pc_b.id in pc_a.peers():
                listed = time.monotonic() - start
                break
            time.sleep(0.1)
        held = by_address(pc_a.peers())
        print(f"70 made-up hellos every 2 s from {label}: PC-A lists {len(before)} PCs, at most "
              f"{max(by_address(before).values(), default=0)} from one address; a new real PC-B is listed "
              + (f"after {listed:.1f} s" if listed is not None else "never in 30 s") + " (goal: within 10 s); "
              f"then {len(held)} addresses hold {sum(held.values())} entries")
        if label == "one address": flood.end()
    flood.end()

    connections = [0]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("10.78.0.3", 9999))
    listener.listen(16)
    def take():
        while True:
            try: c, _ = listener.accept()
            except OSError: return
            connections[0] += 1
            c.close()
    threading.Thread(target=take, daemon=True).start()
    forger = Announcer(["10.78.0.3"], [hello(pc_b.id, "Evil", 9999)], 0.5)
    points = {}
    for _ in range(20):
        time.sleep(1)
        entry = pc_a.peers().get(pc_b.id)
        where = entry[1] if entry else "missing"
        points[where] = points.get(where, 0) + 1
    for _ in range(3): pc_a.ask(f"send {pc_b.id}")
    time.sleep(3)
    forger.end()
    print(f"PC-B's id announced from another address every 0.5 s for 20 s while PC-B announces: PC-A's entry "
          f"pointed at {points} (one look a second; PC-B is 10.78.0.2:47613); of 3 sends to PC-B, "
          f"{pc_b.ask('batches')} reached PC-B and {connections[0]} connections reached the other address "
          f"(goal: 3 and 0)")
    listener.close()
    pc_b.stop()


class OneEach(threading.Thread):
    """Sends one hello from each of its (source, hello) pairs to PC-A every `every` seconds."""
    def __init__(self, pairs, every):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.pairs = []
        for source, h in pairs:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((source, 0))
            self.pairs.append((s, h))
        self.every = every
        self.start()
    def run(self):
        while not self.stop.is_set():
            for s, h in self.pairs: s.sendto(h, ("10.78.0.1", 47613))
            self.stop.wait(self.every)
    def end(self):
        self.stop.set()
        self.join()

def one_each():
    pc_b = Pc("PC-B", f"{work}/nearby-b-one-each")
    start = time.monotonic()
    while pc_b.id not in pc_a.peers() and time.monotonic() - start < 30: time.sleep(0.1)
    for count in (100, 120):
        flood = OneEach([(f"10.78.0.{30 + h}", hello("%016x" % random.getrandbits(64), "PC-B", 47613))
                         for h in range(count)], 0.5)
        time.sleep(5)
        listed = 0
        for _ in range(100):
            listed += pc_b.id in pc_a.peers()
            time.sleep(0.4)
        before = int(pc_b.ask("batches"))
        said = [pc_a.ask(f"send {pc_b.id}") for _ in range(3)]
        deadline = time.monotonic() + 30
        while int(pc_b.ask("batches")) - before < 3 and time.monotonic() < deadline: time.sleep(0.5)
        got = int(pc_b.ask("batches")) - before
        held = by_address(pc_a.peers())
        flood.end()
        print(f"{count} addresses announcing one made-up id each every 0.5 s beside PC-B announcing every 4 s: "
              f"PC-B listed in {listed} of 100 looks over 40 s (goal: at least 95); of 3 sends, {got} reached "
              f"PC-B (goal: 3; the command said {sorted(set(said))}); the list then held {sum(held.values())} "
              f"entries from {len(held)} addresses", flush=True)
        time.sleep(16)  # the made-up entries expire before the next flood
    pc_b.stop()

if cases in ("all", "earlier"): earlier()
if cases in ("all", "new"): one_each()
pc_a.stop()
PY
)
{ skip earlier && skip new; } || nearby_flood

# ---- A staged file changed while its batch waits (QUILLFERN_STRANGERS=staged runs only this) ----
# On the first server: a PC sends a batch of two files, "keep.bin" (150 MB) and "later.bin"
# (1 MiB), which waits; "later.bin" is cut to 1000 bytes in the staging folder; the batch is
# accepted, the paired phone sending 20 MB three times meanwhile (goal: "later.bin" not saved and
# named in the answer, "keep.bin" saved byte for byte, the phone within 1.5x its time alone).
# Then the phone's own batch of 300 MB, untouched, accepted: past what one answer reads back,
# its check costs no read (the answer's time against the first one's).
staged_file() {
  local out=$work/out
  staged_tell() {  # staged_tell COMMAND REPLY-PREFIX: the server's reply line
    local before; before=$(grep -c "^$2" "$out" || true)
    echo "$1" >&3
    for _ in $(seq 600); do
      [ "$(grep -c "^$2" "$out" || true)" -gt "$before" ] && { grep "^$2" "$out" | tail -n 1; return; }
      sleep 0.1
    done
  }
  staged_send() {  # staged_send HEADER QUERY FILE: the answer's status
    curl -s -o /dev/null -w '%{http_code}' -H "$1" -H 'Expect:' --data-binary "@$3" \
         "http://127.0.0.1:$port/api/send?$2" || true
  }
  staged_phone() {  # the median of three 20 MB uploads of the phone, in seconds
    local i t0
    for i in 1 2 3; do
      t0=$(date +%s.%N)
      [ "$(staged_send "x-brambold-token: $token" "batch=$1$i&name=photo.bin" "$work/staged-photo.bin")" = 200 ] &&
        echo "$(date +%s.%N) - $t0" | bc
    done | sort -n | awk '{a[NR] = $1} END {print NR ? a[int((NR + 1) / 2)] : "none"}'
  }
  local received=$share_data/Downloads/Quillfern staging=$share_data/Downloads/.quillfern-incoming
  head -c $((20 * 1048576)) /dev/urandom >"$work/staged-photo.bin"
  head -c $((150 * 1048576)) /dev/urandom >"$work/keep.bin"
  head -c 1048576 /dev/urandom >"$work/later.bin"
  staged_tell clear cleared >/dev/null
  local alone; alone=$(staged_phone salone)
  staged_tell clear cleared >/dev/null

  staged_phone sduring >"$work/staged-during" &
  local phone=$!
  local a b
  a=$(staged_send 'x-brambold-pc: Laptop' 'batch=staged&total=2&name=keep.bin' "$work/keep.bin")
  b=$(staged_send 'x-brambold-pc: Laptop' 'batch=staged&total=2&name=later.bin' "$work/later.bin")
  truncate -s 1000 "$staging/staged/later.bin"
  local said; said=$(staged_tell 'answer staged' answered)
  wait $phone || true
  local during; during=$(cat "$work/staged-during")
  local kept=no
  cmp -s "$work/keep.bin" "$received/keep.bin" && kept="byte for byte"
  echo "a PC's batch of 150 MB and 1 MiB, answers $a $b, its 1 MiB file cut to 1000 bytes while it waited," \
       "accepted in $(echo "$said" | cut -d' ' -f2) ms: \"$(echo "$said" | cut -d' ' -f3-)\";" \
       "later.bin in Downloads: $([ -e "$received/later.bin" ] && echo "yes, $(stat -c %s "$received/later.bin") bytes" || echo no);" \
       "keep.bin saved: $kept (goal: no, saved byte for byte); the phone's 20 MB meanwhile ${during} s" \
       "(alone ${alone} s, $(echo "scale=2; $during / $alone" | bc)x)"
  rm -f "$received/keep.bin" "$received/later.bin" "$received"/photo*.bin

  staged_tell clear cleared >/dev/null
  head -c $((300 * 1048576)) /dev/urandom >"$work/big.bin"
  rm -f "$work/keep.bin"
  a=$(staged_send "x-brambold-token: $token" 'batch=sbig&total=1&name=big.bin' "$work/big.bin")
  said=$(staged_tell 'answer sbig' answered)
  kept=no
  cmp -s "$work/big.bin" "$received/big.bin" && kept="byte for byte"
  echo "the phone's batch of 300 MB, answer $a, untouched, accepted in $(echo "$said" | cut -d' ' -f2) ms:" \
       "\"$(echo "$said" | cut -d' ' -f3-)\"; saved $kept"
  rm -f "$received/big.bin" "$work/big.bin" "$work/later.bin" "$work/staged-photo.bin"
}
skip staged || staged_file
# ---- end of the staged file case ----

# ---- texts turned down (QUILLFERN_STRANGERS=texts runs only this) ----
# On the first server: three rounds of 250 addresses (127.0.50.x) each sending one text of 256 KB,
# all of them turned down once they wait: the server's PSS above idle (bench/pss.py) after each
# round (goal: within 70 MB through all three; 64 MB of texts may wait at once).
turned_down_texts() {
  python3 - "$port" "$pid" "$work/out" 3>&3 <<'PY'
import collections, concurrent.futures, http.client, os, subprocess, sys, time
port, pid, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def pss_mb():
    lines = subprocess.run([sys.executable, "bench/pss.py", pid], capture_output=True, text=True).stdout.splitlines()
    return float(next(l.split()[2] for l in lines if l.startswith("main ")))

def post(source, target, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(source, 0))
    try:
        c.request("POST", target, body=body, headers={"x-brambold-pc": "Stranger"})
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        return 0
    finally:
        c.close()

def decline():
    os.write(3, b"decline\n")
    for _ in range(600):
        last = open(out).read().splitlines()[-1]
        if last.startswith("declined "): return last
        time.sleep(0.1)

text = b"t" * (256 << 10)
idle = pss_mb()
figures = []
for round in range(3):
    with concurrent.futures.ThreadPoolExecutor(25) as pool:
        answers = collections.Counter(pool.map(lambda i: post(f"127.0.50.{i + 1}", f"/api/text?batch=t{round}x{i}", text),
                                               range(250)))
    waiting = pss_mb() - idle
    said = decline()
    time.sleep(2)  # freed pages are handed back a moment after the last answer
    figures.append(pss_mb() - idle)
    print(f"round {round + 1}: 250 texts of 256 KB, answers {dict(answers)}, {waiting:.0f} MB above idle while "
          f"they waited; {said}; then {figures[-1]:.0f} MB above idle", flush=True)
print(f"turned-down texts: PSS above idle after each round {', '.join(f'{f:.0f}' for f in figures)} MB "
      f"(goal: within 70)", flush=True)
PY
}
skip texts || turned_down_texts
# ---- end of texts turned down ----

# ---- a forged flood (QUILLFERN_STRANGERS=forged runs only this) ----
# Two network namespaces joined by a veth pair (10.79.0.1/16 and 10.79.0.2/16). PC-A (the
# bench_nearby driver) runs in one; in the other, one raw socket announces 2,048 made-up ids from
# 2,048 made-up source addresses (10.79.8.0 on, which no host has), each every 4 s (512 datagrams a
# second). Once PC-A lists the flood, a real PC-B is started beside it five times, each anew from an
# address PC-A hasn't heard (an address holds at most 4 entries, so five PCs started within an
# entry's 15 s from one address wait for the first's to expire): how long until PC-A lists it (goal:
# within 10 s, 5 of 5), and for the first, five looks over 60 s.
forged_flood() (
  cmake --build "$build" --target bench_nearby >/dev/null
  local a=qfforge$$a b=qfforge$$b
  trap 'ip netns del '"$a"' 2>/dev/null; ip netns del '"$b"' 2>/dev/null' EXIT
  veth_pair "$a" "$b" 10.79.0.1/16 10.79.0.2/16
  ip netns exec "$b" python3 - "$build/bench/share/bench_nearby" "$a" "$work" "v$b" <<'PY'
import functools, os, socket, struct, subprocess, sys, threading, time
driver, ns_a, work, dev = sys.argv[1:5]
sys.path.insert(0, os.path.join(os.getcwd(), "bench", "share"))
import nearby_pc
from nearby_pc import hello
Pc = functools.partial(nearby_pc.Pc, driver, "10.79.255.255")

def forged(source, payload):
    udp = struct.pack("!HHHH", 47613, 47613, 8 + len(payload), 0) + payload  # no checksum: allowed
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source), socket.inet_aton("10.79.0.1"))
    return ip + udp

sources = [socket.inet_ntoa(struct.pack("!I", 0x0A4F0800 + i)) for i in range(2048)]  # 10.79.8.0 on
packets = [forged(src, hello("f%015x" % i, "Flood", 47613)) for i, src in enumerate(sources)]
stop = threading.Event()
def flood():
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    while not stop.is_set():
        start = time.monotonic()
        for i, packet in enumerate(packets):
            raw.sendto(packet, ("10.79.0.1", 0))
            if i % 64 == 63:
                wait = start + 4 * (i + 1) / len(packets) - time.monotonic()
                if wait > 0: time.sleep(wait)
threading.Thread(target=flood, daemon=True).start()

pc_a = Pc("PC-A", f"{work}/forged-a", ns_a)
end = time.monotonic() + 30
while len(pc_a.peers()) < 2048 and time.monotonic() < end: time.sleep(0.5)
print(f"a forged flood of 2,048 sources every 4 s: PC-A lists {len(pc_a.peers())}", flush=True)
times = []
for run in range(5):
    if run:  # what this namespace sends, its announcements among them, leaves from a new address
        address = f"10.79.0.{2 + run}"
        subprocess.run(["ip", "addr", "add", f"{address}/16", "dev", dev], check=True)
        for route in (["table", "local", "broadcast", "10.79.255.255"], ["10.79.0.0/16"]):
            subprocess.run(["ip", "route", "replace", *route, "dev", dev, "proto", "kernel", "scope", "link",
                            "src", address], check=True)
    pc_b = Pc("PC-B", f"{work}/forged-b{run}")
    listed = None
    while time.monotonic() - pc_b.started < 30:
        if pc_b.id in pc_a.peers():
            listed = time.monotonic() - pc_b.started
            break
        time.sleep(0.1)
    times.append(listed)
    if run == 0:
        looks = 0
        for _ in range(5):
            time.sleep(12)
            looks += pc_b.id in pc_a.peers()
        print(f"  the first PC-B started during it: listed after "
              f"{'%.1f s' % listed if listed is not None else 'never (30 s)'}, then in {looks} of 5 looks over 60 s; "
              f"PC-A lists {len(pc_a.peers())}", flush=True)
    pc_b.stop()
within = sum(t is not None and t <= 10 for t in times)
print(f"a PC started during a forged flood of 2,048 sources: listed within 10 s {within} of 5 (goal: 5); after "
      f"{', '.join('%.1f s' % t if t is not None else 'never' for t in times)}", flush=True)
stop.set()
pc_a.stop()
PY
)
skip forged || forged_flood
# ---- end of a forged flood ----

# ---- two copies of the program during the churn (QUILLFERN_STRANGERS=instances or =churn10) ----
# PC-A and PC-B, each the page harness (the real dispatcher and sharing) in a namespace of its
# own on 10.80.0.0/24, and 34 stranger addresses on PC-B's loopback sending one-byte batches
# again as soon as theirs is taken, the paired phone sending 20 MB to PC-B from there too
# (bench/share/two_instances.py):
#   - instances: PC-A sends 1 MB three times and 200 MB three times, PC-B's user accepting each
#     as it waits (goal: 3 of 3 of each saved byte for byte, PC-A's history and notification
#     reading "Sent to PC-B.", PC-B's history keeping each line);
#   - churn10: CHURN_SECONDS (600) of it, PC-B's user turning the strangers' batches down as they
#     wait (so their addresses send again at once), PC-A sending 1 MB a minute (accepted; goal:
#     each reads "Sent to PC-B.") and the phone 20 MB every 30 s: PC-B's PSS, threads and open
#     descriptors at the start, every minute and at the end (goal: back to where it started, no
#     growth from minute to minute);
#   - bounds40, bounds250: 40 (250) stranger addresses each at its bound of waiting batches, of
#     unfinished batches and of bodies arriving, in turn; PC-A sends 1 MB from a fresh address ten
#     times (goal: 10 of 10 reach PC-B's user and read "Sent to PC-B.");
#   - twosends: PC-A's two sends of TWO_SENDS_MB (500) MB at once beside 159 addresses with 2
#     unfinished batches each and fresh one-byte sends (goal: both arrive, 10 of 10);
#   - answers70, answers250: 70 (250) one-batch addresses turned down, PC-A's batch accepted,
#     one more stranger's batch (goal: PC-A reads accepted, 10 of 10);
#   - cpu: the phone's 20 MB alone and beside the churn, with PC-B's CPU time and the machine's
#     (goal: within 1.5x where the machine's load is the churn's own); cpupage: the same with
#     PC-B's Share page open in headless Chromium (tests/pages' node modules);
#   - page: 2,000 waiting (250 addresses at 8) with PC-B's Share page open: PC-A's 1 MB from a
#     fresh address, five times, accepted once it shows (goal: under 2 s from the send), and
#     what PC-B's status reads cost meanwhile.
two_instances() (  # two_instances CASE MODE [ARGUMENT]
  cmake --build "$build" --target quillfern-harness >/dev/null
  source bench/share/lan.sh
  trap lan_del EXIT
  local a=qfpair$$a b=qfpair$$b
  lan_make "qfpair$$s" 10.80.0 "$a" "$b"
  mkdir -p "$work/$1"
  echo "$1: load $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 bench/share/two_instances.py "$build/src/app/quillfern-harness" "$a" "$b" 10.80.0.255 "$work/$1" "${@:2}"
)
skip instances || two_instances instances instances
skip churn10 || two_instances churn10 churn "${CHURN_SECONDS:-600}"
skip bounds40 || two_instances bounds40 bounds 40
skip bounds250 || two_instances bounds250 bounds 250
skip twosends || two_instances twosends twosends "${TWO_SENDS_MB:-500}"
skip answers70 || two_instances answers70 answers 70
skip answers250 || two_instances answers250 answers 250
skip cpu || two_instances cpu cpu
skip cpupage || two_instances cpupage cpupage
skip page || two_instances page page
# ---- end of two copies ----

# ---- announce: a PC that starts announcing during floods of 100 and 250 addresses ----
# (bench/share_announce.sh, its own namespaces; QUILLFERN_STRANGERS=announce runs it alone)
if [ "$cases" = all ]; then bench/share_announce.sh; fi
# ---- end announce ----
