"""Two copies of the program (instance.py) on a LAN of namespaces, PC-A in NS_A sending to PC-B in
NS_B, while 34 stranger addresses in PC-B's namespace send one-byte batches again as soon as
theirs is taken (stale_batches.py, from 127.0.36.x to PC-B's port on its loopback) and the paired
phone sends 20 MB to PC-B from its loopback.
  instances: PC-A sends 1 MB three times and 200 MB three times; PC-B's user accepts each as it
             shows up waiting. Each send: PC-A's outcome as its history and notification read it,
             PC-B's saved file against the original, PC-B's history line. The phone's 20 MB three
             times alone and then every 5 s during the sends.
  churn:     SECONDS of the churn, PC-B's user turning the strangers' batches down as they wait
             (so their addresses send again at once, and PC-B answers many batches a second), PC-A
             sending 1 MB a minute (accepted) and the phone 20 MB every 30 s; PC-B's memory (PSS,
             bench/pss.py), threads and open descriptors at the start, every minute and at the end.
    two_instances.py HARNESS NS_A NS_B BROADCAST WORK instances|churn [SECONDS]"""
import glob
import http.client
import os
import statistics
import subprocess
import sys
import threading
import time

harness, ns_a, ns_b, broadcast, work, mode = sys.argv[1:7]
seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 600
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from instance import Instance, connect_in  # noqa: E402

TOKEN = "0123456789abcdef0123456789abcdef"
MB = 1 << 20
PORT = 47613


class PhoneConnection(http.client.HTTPConnection):
    def connect(self):
        self.sock = connect_in(ns_b, PORT, 120)


photo = os.urandom(20 * MB)
phone_sent = [0]


def phone_upload(batch):
    """The paired phone's 20 MB to PC-B: seconds taken, or None when refused."""
    c = PhoneConnection("127.0.0.1", PORT, timeout=120)
    t0 = time.monotonic()
    try:
        c.request("POST", f"/api/send?batch={batch}&total=1&name={batch}.bin", body=photo,
                  headers={"x-brambold-token": TOKEN})
        r = c.getresponse()
        r.read()
        ok = r.status == 200
    except OSError:
        ok = False
    finally:
        c.close()
    took = time.monotonic() - t0
    phone_sent[0] += 1
    # Taken without asking, so saved at once: the disk needn't keep them.
    for f in glob.glob(os.path.join(b.downloads(), f"{batch}*")):
        os.remove(f)
    return took if ok else None


def median(times):
    done = [t for t in times if t is not None]
    return f"{statistics.median(done):.2f}" if done else "none"


def churn(limit):
    return subprocess.Popen(["ip", "netns", "exec", ns_b, sys.executable, os.path.join(here, "stale_batches.py"),
                             str(PORT), "34", "1", "0.5", str(limit), "36", "1", "1"],
                            stderr=open(os.path.join(work, "churn"), "w"))


def churn_answers():
    lines = open(os.path.join(work, "churn")).read().split("\n")
    return next((line for line in reversed(lines) if line), "{}")


def send(path):
    """PC-A sends PATH to PC-B and PC-B's user accepts it once it waits. Returns (PC-A's outcome,
    its notification, saved byte for byte, PC-B's history has its line, what PC-B saw)."""
    name = os.path.basename(path)
    # The history keeps its newest lines: a new outcome is a new first line.
    top = lambda s: (s["history"][0]["text"], s["history"][0]["time"]) if s["history"] else None
    before = top(a.status())
    notes_before = len(a.recorded()["notifications"])
    a.invoke("share_send", {"target": b_id, "paths": [path], "text": None})
    mine = lambda s: next((w for w in s["waiting"] if any(f["name"] == name for f in w["files"])), None)
    seen = b.wait(lambda s: mine(s) is not None, 120)
    if seen:
        b.invoke("share_answer", {"id": mine(seen)["id"], "accept": True, "always": False})
    done = a.wait(lambda s: top(s) != before, 300)
    outcome = done["history"][0]["text"] if done else "no outcome in 300 s"
    notes = a.recorded()["notifications"][notes_before:]
    note = notes[-1]["body"] if notes else "none"
    saved = os.path.join(b.downloads(), name)
    same = os.path.exists(saved) and subprocess.run(["cmp", "-s", path, saved]).returncode == 0
    line = any(name in h["text"] for h in b.status()["history"])
    return outcome, note, same, line, "waited" if seen else "never waited"


declined = [0]


def turn_down_strangers(stop):
    """PC-B's user turns the strangers' batches down as they show, until STOP, so that their
    addresses send again at once and the churn goes on."""
    def strangers_of(s):
        return [w for w in s["waiting"] if not any(f["name"].startswith("pc-a-") for f in w["files"])]

    while not stop.is_set():
        s = b.wait(lambda s: stop.is_set() or strangers_of(s), 10)
        for w in strangers_of(s) if s else []:
            try:
                b.invoke("share_answer", {"id": w["id"], "accept": False, "always": False})
                declined[0] += 1
            except RuntimeError:
                pass  # gone meanwhile


def started():
    global a, b, b_id
    a = Instance(harness, ns_a, os.path.join(work, "a"), "PC-A", broadcast)
    b = Instance(harness, ns_b, os.path.join(work, "b"), "PC-B", broadcast, phone_token=TOKEN)
    listed = a.wait(lambda s: any(p["name"] == "PC-B" for p in s["peers"]), 60)
    if not listed:
        sys.exit("PC-A never listed PC-B")
    b_id = next(p["id"] for p in listed["peers"] if p["name"] == "PC-B")


def phone_meanwhile(stop, every, prefix, times):
    """The paired phone sending every `every` s until `stop` is set, its times put in `times`."""
    def phone():
        while not stop.wait(every):
            times.append(phone_upload(f"{prefix}{len(times)}"))

    thread = threading.Thread(target=phone)
    thread.start()
    return thread


def instances():
    started()
    alone = [phone_upload(f"alone{i}") for i in range(3)]
    strangers = churn(3600)
    time.sleep(5)  # every stranger address has its batch in
    stop = threading.Event()
    during = []
    phone_thread = phone_meanwhile(stop, 5, "during", during)
    one = os.path.join(work, "one.bin")
    with open(one, "wb") as f:
        f.write(os.urandom(MB))
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        for _ in range(200):
            f.write(os.urandom(MB))
    rows = []
    for size, source in ((1, one), (200, big)):
        for i in range(1, 4):
            path = os.path.join(work, f"pc-a-{size}mb-{i}.bin")
            os.link(source, path)
            t0 = time.monotonic()
            result = send(path)
            rows.append((size, time.monotonic() - t0) + result)
    stop.set()
    phone_thread.join()
    strangers.terminate()
    strangers.wait()
    history = b.status()["history"]
    kept = sum(any(os.path.basename(p) in h["text"] for h in history)
               for p in glob.glob(os.path.join(work, "pc-a-*.bin")))
    for size, took, outcome, note, same, line, seen in rows:
        print(f"  {size} MB: {seen}, PC-A's history \"{outcome}\", notification \"{note}\", saved "
              f"{'byte for byte' if same else 'NOT whole'}, PC-B's history line {'kept' if line else 'MISSING'} "
              f"({took:.1f} s)")
    arrived = {s: sum(1 for r in rows if r[0] == s and r[4] and r[2] == "Sent to PC-B." and r[5]) for s in (1, 200)}
    print(f"two instances, PC-A sending to PC-B while 34 addresses resend as soon as theirs is taken "
          f"(their answers {churn_answers()}): 1 MB {arrived[1]} of 3 and 200 MB {arrived[200]} of 3 arrived whole, "
          f"read \"Sent to PC-B.\" and kept PC-B's line (goal: 3 and 3); at the end PC-B's history "
          f"({len(history)} lines) holds {kept} of 6; the phone's 20 MB {median(during)} s over "
          f"{len(during)} sends ({sum(t is None for t in during)} refused), alone {median(alone)} s")


def sample(pid):
    pss = subprocess.run([sys.executable, os.path.join(os.path.dirname(here), "pss.py"), str(pid)],
                         capture_output=True, text=True).stdout.split("\n")
    total = next((line.split()[1] for line in pss if line.startswith("total ")), "?")
    # Pages mapped, which other programs mapping the same libraries don't move as they move PSS.
    resident = next((line.split()[1] for line in pss if line.startswith("resident ")), "?")
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return f"{total} MB ({resident} MB resident), {threads} threads, {fds} descriptors"


def first_to_last(samples):
    """PSS at the first minute's sample and the most it was after: the trend once the server's
    worker threads have all been used."""
    mb = [float(figures.split()[0]) for when, figures in samples[1:] if figures.split()[0] != "?"]
    return f"{mb[0]:.0f} MB, at most {max(mb):.0f} MB after" if mb else "not sampled"


def churn_for_long():
    started()
    one = os.path.join(work, "one.bin")
    with open(one, "wb") as f:
        f.write(os.urandom(MB))
    # The program's state after a first send and phone upload, before the churn.
    first = os.path.join(work, "pc-a-first.bin")
    os.link(one, first)
    send(first)
    phone_upload("warm")
    samples = []

    def take(when):
        samples.append((when, sample(b.pid)))
        print(f"  {when}: {samples[-1][1]}", flush=True)

    take("start")
    start = time.monotonic()
    strangers = churn(seconds)
    stop = threading.Event()
    phone_times = []
    phone_thread = phone_meanwhile(stop, 30, "p", phone_times)
    decliner = threading.Thread(target=turn_down_strangers, args=(stop,))
    decliner.start()
    sends = arrived = 0
    minute = 1
    while time.monotonic() - start < seconds:
        path = os.path.join(work, f"pc-a-{minute}.bin")
        os.link(one, path)
        outcome, _, same, _, seen = send(path)
        sends += 1
        if outcome == "Sent to PC-B." and same:
            arrived += 1
        else:
            print(f"  a send at {time.monotonic() - start:.0f} s: {seen}, PC-A's outcome \"{outcome}\", "
                  f"saved {'byte for byte' if same else 'NOT whole'}", flush=True)
        next_minute = start + 60 * minute
        while time.monotonic() < min(next_minute, start + seconds):
            time.sleep(min(next_minute, start + seconds) - time.monotonic())
        if time.monotonic() < start + seconds:
            take(f"{minute} min")
        minute += 1
    strangers.wait()
    time.sleep(5)  # the strangers' last connections close, their last batches are turned down
    stop.set()
    phone_thread.join()
    decliner.join()
    take("end")
    print(f"{seconds:.0f} s of 34 addresses resending as soon as theirs is taken (answers {churn_answers()}; "
          f"PC-B's user turned down {declined[0]} of their batches), "
          f"PC-A sending 1 MB a minute ({arrived} of {sends} arrived and read \"Sent to PC-B.\"), the phone 20 MB "
          f"every 30 s ({sum(t is not None for t in phone_times)} of {len(phone_times)} taken, median "
          f"{median(phone_times)} s): PC-B {samples[0][1]} at the start, {samples[-1][1]} at the end "
          f"(goal: back to where it started); PSS from the first minute on {first_to_last(samples)}")


try:
    instances() if mode == "instances" else churn_for_long()
finally:
    for pc in ("a", "b"):
        if pc in globals():
            globals()[pc].stop()
