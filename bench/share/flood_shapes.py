# Floods of forged announcements in the shapes a flood can take, and how soon PC-A lists a PC
# that starts during each. Run in the flooding namespace by share_announce.sh (its "shapes" mode).
#   flood_shapes.py DRIVER NS_A NS_C WORK SHAPE...
# PC-A runs in NS_A at 10.79.0.1; each start of PC-C runs in NS_C from a fresh address of
# 10.79.0.0/24; the made-up sources lie in 10.64.0.0/10, which PC-A reaches on its link and where
# nobody answers.
import functools, os, random, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nearby_pc
from nearby_pc import hello

driver, ns_a, ns_c, work = sys.argv[1:5]
Pc = functools.partial(nearby_pc.Pc, driver, "10.79.0.255")

# name: (sources announcing every 4 s as PCs do, new sources a second, hearings of each, the pool
# they come from in turn or 0 for ever new ones)
SHAPES = {
    "once": (2048, 256, 1, 0),
    "twice": (2048, 256, 2, 0),
    "many": (2048, 256, 6, 0),
    "cycled": (2048, 256, 2, 4096),
    "like-pcs": (4096, 0, 1, 0),
}
TICK = 0.01


def describe(shape):
    like, fresh, hearings, pool = SHAPES[shape]
    text = f"{like:,} made-up sources announcing every 4 s"
    if fresh:
        times = {1: "once", 2: "twice"}.get(hearings, f"{hearings} times")
        source = f"from a pool of {pool:,} used in turn" if pool else "new"
        text += f", and {fresh} more a second ({source}), each heard {times}"
    return text


def address(base, n): return struct.pack("!I", struct.unpack("!I", socket.inet_aton(base))[0] + n)


def packet(source, payload):
    udp = struct.pack("!HHHH", 47613, 47613, 8 + len(payload), 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, 0, 64, socket.IPPROTO_UDP, 0, source,
                     socket.inet_aton("10.79.0.1"))
    return ip + udp + payload


class Flood(threading.Thread):
    def __init__(self, shape):
        super().__init__(daemon=True)
        self.like, self.fresh, self.hearings, self.pool = SHAPES[shape]
        self.stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.like_packets = [packet(address("10.80.0.0", i), hello("%016x" % random.getrandbits(64), "PC-F", 47613))
                             for i in range(self.like)]
        self.sent = 0
        self.begun = time.monotonic()
        self.start()

    def run(self):
        later, made, tick, begun = {}, 0, 0, self.begun
        every = round(4 / TICK)
        while not self.stop.is_set():
            out = self.like_packets[tick % every::every]
            due = int((tick + 1) * TICK * self.fresh) - int(tick * TICK * self.fresh)
            for _ in range(due):
                n = made % self.pool if self.pool else made
                made += 1
                p = packet(address("10.96.0.0", n), hello("%016x" % random.getrandbits(64), "PC-F", 47613))
                out.append(p)
                for again in range(1, self.hearings):
                    later.setdefault(tick + 10 * again, []).append(p)
            out += later.pop(tick, [])
            for p in out: self.sock.sendto(p, ("10.79.0.1", 0))
            self.sent += len(out)
            tick += 1
            self.stop.wait(max(0.0, begun + tick * TICK - time.monotonic()))

    def end(self):
        self.stop.set()
        self.join()


def run_c(*args): subprocess.run(["ip", "-n", ns_c] + list(args), check=True)


pc_a = Pc("PC-A", f"{work}/a", ns_a)
fresh_host = 10
for shape in sys.argv[5:]:
    flood = Flood(shape)
    time.sleep(20)  # the list fills and the flood reaches its pace
    times = []
    for start in range(5):
        run_c("addr", "flush", "dev", f"v{ns_c}")
        run_c("addr", "add", f"10.79.0.{fresh_host}/24", "dev", f"v{ns_c}")
        fresh_host += 1
        pc_c = Pc("PC-C", f"{work}/c-{shape}-{start}", ns_c)
        listed = None
        while time.monotonic() - pc_c.started < 60:
            if pc_a.ask(f"has {pc_c.id}") == "1":
                listed = time.monotonic() - pc_c.started
                break
            time.sleep(0.1)
        times.append(listed)
        pc_c.stop()
        time.sleep(random.uniform(2, 8))
    rate = flood.sent / (time.monotonic() - flood.begun)
    entries = len(pc_a.peers())
    flood.end()
    within = sum(t is not None and t <= 10 for t in times)
    shown = ", ".join("not in 60" if t is None else f"{t:.1f}" for t in times)
    print(f"{shape}: {describe(shape)}: a PC started 5 times from fresh addresses was listed after {shown} s; "
          f"{within} of 5 within 10 s (goal: 5 of 5); {rate:.0f} datagrams a second; PC-A listed {entries} PCs", flush=True)
    time.sleep(16)  # the made-up entries expire before the next flood
pc_a.stop()
