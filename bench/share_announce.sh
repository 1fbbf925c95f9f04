#!/usr/bin/env bash
# A PC that starts announcing during a flood of made-up announcements, in network namespaces
# joined by a bridge so that no broadcast leaves this machine (needs root). PC-A, PC-B and PC-C
# each run in a namespace of their own on 10.79.0.0/24; PC-A lists PC-B, then COUNT more
# addresses of PC-C's namespace announce one made-up id each every EVERY seconds, and 5 s later
# PC-C starts. From PC-C's second announcement on: how many of 100 looks over 40 s list PC-C
# (goal: at least 95) and PC-B (goal: 100), and how many of 3 sends from PC-A reach PC-C (goal:
# 3). The floods are COUNT:EVERY pairs, 100:0.5 250:0.5 300:4 unless given; past 250 the
# addresses go on in 10.79.1.0/24, beyond the home network's /24.
#   bench/share_announce.sh [COUNT:EVERY...]
#
# With "shapes", floods of forged announcements from made-up sources nobody answers for, in the
# shapes a flood can take (2,048 sources announcing as PCs do, and 256 more a second, new, each
# heard once, twice or many times, or from a pool used in turn; or 4,096 announcing as PCs do):
# how long after it starts a PC is listed, started 5 times from fresh addresses (goal: within
# 10 s, 5 of 5). The shapes are once twice many cycled like-pcs unless given.
#   bench/share_announce.sh shapes [SHAPE...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFERN_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFERN_TESTS=OFF -DQUILLFERN_DESKTOP=OFF >/dev/null
cmake --build "$build" --target bench_nearby >/dev/null
mkdir -p "$build"
work=$(mktemp -d -p "$PWD/$build")
source bench/share/lan.sh
trap 'lan_del; rm -rf "$work"' EXIT
a=qfann$$a b=qfann$$b c=qfann$$c
if [[ ${1:-} == shapes ]]; then
  shift
  f=qfann$$f
  lan_make "qfann$$s" 10.79.0 "$a" "$c" "$f"
  # The made-up sources are on PC-A's link, so its looks at them wait for an answer that never
  # comes.
  ip -n "$a" route add 10.64.0.0/10 dev "v$a"
  ip netns exec "$f" python3 bench/share/flood_shapes.py "$build/bench/share/bench_nearby" "$a" "$c" "$work" \
    ${*:-once twice many cycled like-pcs}
  exit
fi
lan_make "qfann$$s" 10.79.0 "$a" "$b" "$c"
# The flood's addresses: the rest of the /24.
for host in $(seq 4 253); do ip -n "$c" addr add "10.79.0.$host/24" dev "v$c"; done
# And beyond it; PC-A has a way back to them, so that no path check drops theirs.
for host in $(seq 1 250); do ip -n "$c" addr add "10.79.1.$host/16" dev "v$c"; done
ip -n "$a" route add 10.79.0.0/16 dev "v$a"

floods=${*:-100:0.5 250:0.5 300:4}
ip netns exec "$c" python3 - "$build/bench/share/bench_nearby" "$a" "$b" "$work" $floods <<'PY'
import functools, json, os, random, socket, sys, threading, time
driver, ns_a, ns_b, work = sys.argv[1:5]
floods = [(int(c), float(e)) for c, e in (f.split(":") for f in sys.argv[5:])]

sys.path.insert(0, os.path.join(os.getcwd(), "bench", "share"))
import nearby_pc
from nearby_pc import hello
Pc = functools.partial(nearby_pc.Pc, driver, "10.79.0.255")

class Flood(threading.Thread):
    """One made-up id from each of `count` addresses to PC-A every `every` s, until ended."""
    def __init__(self, count, every):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.every = every
        self.pairs = []
        for h in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"10.79.0.{4 + h}" if h < 250 else f"10.79.1.{h - 249}", 0))
            self.pairs.append((s, hello("%016x" % random.getrandbits(64), "PC-C", 47613)))
        self.start()
    def run(self):
        while not self.stop.is_set():
            for s, h in self.pairs: s.sendto(h, ("10.79.0.1", 47613))
            self.stop.wait(self.every)
    def end(self):
        self.stop.set()
        self.join()

def wait_listed(pc, on, limit=30):
    end = time.monotonic() + limit
    while pc.id not in on.peers():
        if time.monotonic() > end: return False
        time.sleep(0.1)
    return True

pc_a = Pc("PC-A", f"{work}/a", ns_a)
pc_b = Pc("PC-B", f"{work}/b", ns_b)
if not wait_listed(pc_b, pc_a): print("PC-A never listed PC-B before the flood", flush=True)
for count, every in floods:
    flood = Flood(count, every)
    time.sleep(5)
    pc_c = Pc("PC-C", f"{work}/c-{count}")
    # A PC announces at once and then every 4 s by a whole-second clock: its second
    # announcement has left 5 s after it starts.
    time.sleep(max(0.0, pc_c.started + 5.5 - time.monotonic()))
    listed_c = listed_b = 0
    for _ in range(100):
        peers = pc_a.peers()
        listed_c += pc_c.id in peers
        listed_b += pc_b.id in peers
        time.sleep(0.4)
    said = [pc_a.ask(f"send {pc_c.id}") for _ in range(3)]
    deadline = time.monotonic() + 30
    while int(pc_c.ask("batches")) < 3 and time.monotonic() < deadline: time.sleep(0.5)
    got = int(pc_c.ask("batches"))
    entries = len(pc_a.peers())
    flood.end()
    print(f"{count} addresses announcing one made-up id each every {every:g} s; PC-C starts 5 s in, announcing every 4 s: "
          f"from its second announcement PC-C listed in {listed_c} of 100 looks over 40 s (goal: at least 95), "
          f"PC-B listed before the flood in {listed_b} of 100 (goal: 100); of 3 sends to PC-C, {got} reached it "
          f"(goal: 3; the command said {sorted(set(said))}); PC-A then listed {entries} PCs", flush=True)
    pc_c.stop()
    time.sleep(16)  # the made-up entries expire before the next flood
pc_b.stop()
pc_a.stop()
PY
