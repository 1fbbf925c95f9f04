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
  bounds:    COUNT stranger addresses (127.0.40.x) each at its bound of waiting batches (8 one-byte
             batches left waiting), then of unfinished batches (8 given an item a minute), then of
             bodies arriving (8 uploads at 1.2 KB/s, reopened when cut), the copies started anew
             for each: PC-A sends 1 MB from a fresh address of its namespace ten times, PC-B's user
             accepting it as it waits (goal: 10 of 10 read "Sent to PC-B." and saved whole).
  twosends:  159 addresses with 2 unfinished batches each; PC-A starts two sends of MB (500) MB
             0.3 s apart while fresh addresses send a byte every 0.3 s, PC-B's user accepting both
             (goal: both arrive whole and read "Sent to PC-B.", 10 of 10 rounds).
  answers:   COUNT addresses send a one-byte batch each and PC-B's user turns them down; PC-A sends
             1 MB, accepted, and one more stranger's batch arrives: what PC-B then answers PC-A's
             batch and what PC-A reads (goal: accepted, "Sent to PC-B.", 10 of 10; copies started
             anew each round).
  cpu:       the phone's 20 MB five times alone, then five times during the churn of 34 resending
             addresses turned down by PC-B's user: its times and their ratio, PC-B's CPU time
             (utime+stime from /proc, its threads by name), the churn's and this script's own, and
             the machine's busy cores and load over each. cpupage: the same with PC-B's Share page
             open in headless Chromium (share_page.mjs) throughout.
  page:      250 addresses each at its bound of 8 waiting one-byte batches (2,000 waiting) with
             PC-B's Share page open in headless Chromium: PC-A sends 1 MB from a fresh address five
             times, PC-B's user accepting it once it shows: the time from the send to the answer
             (goal: under 2 s); PC-B's status reads meanwhile (time, bytes) and the page's.
    two_instances.py HARNESS NS_A NS_B BROADCAST WORK MODE [SECONDS|COUNT|MB]"""
import ast
import collections
import concurrent.futures
import glob
import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time

harness, ns_a, ns_b, broadcast, work, mode = sys.argv[1:7]
argument = float(sys.argv[7]) if len(sys.argv) > 7 else None
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from instance import Instance, connect_in  # noqa: E402

TOKEN = "0123456789abcdef0123456789abcdef"
MB = 1 << 20
PORT = 47613


subnet = broadcast.rsplit(".", 1)[0]
b_address = f"{subnet}.2"  # the second namespace of the LAN


class Connection(http.client.HTTPConnection):
    """To PC-B's server from namespace NS (from SOURCE when given)."""
    def __init__(self, ns=ns_b, host="127.0.0.1", source=None, timeout=120):
        super().__init__(host, PORT, timeout=timeout)
        self.ns, self.source = ns, source

    def connect(self):
        self.sock = connect_in(self.ns, PORT, self.timeout, self.host, self.source)


def posted(c, target, body, headers):
    """The status of the answer to a POST on connection C; 0 when it failed."""
    try:
        c.request("POST", target, body=body, headers=headers)
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        return 0
    finally:
        c.close()


def one_byte(source, batch):
    """A stranger's one-byte batch from SOURCE on PC-B's loopback, which waits: the answer's status."""
    return posted(Connection(source=source, timeout=30), f"/api/send?batch={batch}&total=1&name=x.bin", b"x",
                  {"x-brambold-pc": "Stranger"})


def status_seen_by_a(batch):
    """What PC-B answers PC-A when PC-A asks after its batch."""
    c = Connection(ns_a, b_address, timeout=30)
    try:
        c.request("GET", f"/api/batch?id={batch}", headers={"x-brambold-pc": "PC-A"})
        return json.loads(c.getresponse().read()).get("status")
    except (OSError, ValueError):
        return None
    finally:
        c.close()


fresh_hosts = iter(range(100, 254))


def fresh_a_address():
    """PC-A's sends leave from an address of its namespace that PC-B has never seen."""
    host = f"{subnet}.{next(fresh_hosts)}"
    subprocess.run(["ip", "-n", ns_a, "addr", "add", f"{host}/24", "dev", f"v{ns_a}"], check=True)
    subprocess.run(["ip", "-n", ns_a, "route", "replace", f"{subnet}.0/24", "dev", f"v{ns_a}", "src", host],
                   check=True)
    return host


photo = os.urandom(20 * MB)
phone_sent = [0]


def phone_upload(batch):
    """The paired phone's 20 MB to PC-B: seconds taken, or None when refused."""
    t0 = time.monotonic()
    ok = posted(Connection(), f"/api/send?batch={batch}&total=1&name={batch}.bin", photo,
                {"x-brambold-token": TOKEN}) == 200
    took = time.monotonic() - t0
    phone_sent[0] += 1
    # Taken without asking, so saved at once: the disk needn't keep them.
    for f in glob.glob(os.path.join(b.downloads(), f"{batch}*")):
        os.remove(f)
    return took if ok else None


def median(times):
    done = [t for t in times if t is not None]
    return f"{statistics.median(done):.3f}" if done else "none"


def strangers(kind, count, first, limit=3600, per_address=8, log="churn"):
    """COUNT stranger addresses on PC-B's loopback (127.0.FIRST.x) holding PER_ADDRESS each of
    KIND, until LIMIT s; what they are answered goes to WORK/LOG."""
    script, args = {"waiting": ("stale_batches.py", [count, per_address, 3, limit, first, 1, 1]),
                    "unfinished": ("stale_batches.py", [count, per_address, 60, limit, first]),
                    "resending": ("stale_batches.py", [count, per_address, 0.5, limit, first, 1, 1]),
                    "bodies": ("paced_uploads.py", ["hold", PORT, count, per_address, 1200, limit, first])}[kind]
    if script == "stale_batches.py":
        args = [PORT] + args
    return subprocess.Popen(["ip", "netns", "exec", ns_b, sys.executable, os.path.join(here, script)]
                            + [str(x) for x in args], stderr=open(os.path.join(work, log), "w"))


def churn(limit):
    return strangers("resending", 34, 36, limit, 1)


def churn_answers(log="churn"):
    lines = open(os.path.join(work, log)).read().split("\n")
    return next((line for line in reversed(lines) if line), "{}")


def settled(log, after):
    """Waits until the strangers logging to WORK/LOG told their first round, then AFTER s more."""
    end = time.monotonic() + 120
    while churn_answers(log) == "{}" and time.monotonic() < end:
        time.sleep(0.5)
    time.sleep(after)


def accept_when_waiting(names, given_up, limit):
    """PC-B's user accepts each batch holding a file of NAMES as it shows up waiting, until all
    have, GIVEN_UP() holds (their sender was told its outcome first) or LIMIT s: {name: id}."""
    accepted = {}
    end = time.monotonic() + limit
    while len(accepted) < len(names) and time.monotonic() < end:
        for w in b.status()["waiting"]:
            name = next((f["name"] for f in w["files"] if f["name"] in names), None)
            if name and name not in accepted:
                b.invoke("share_answer", {"id": w["id"], "accept": True, "always": False})
                accepted[name] = w["id"]
        if len(accepted) < len(names) and given_up():
            break
        time.sleep(0.2)
    return accepted


def send(path, limit=120):
    """PC-A sends PATH to PC-B and PC-B's user accepts it once it waits (within LIMIT s). Returns
    (PC-A's outcome, its notification, saved byte for byte, PC-B's history has its line, what
    PC-B saw)."""
    name = os.path.basename(path)
    # Each outcome is told once (two in the history may read alike, to the second).
    notes = lambda: a.recorded()["notifications"]
    before = len(notes())
    a.invoke("share_send", {"target": b_id, "paths": [path], "text": None})
    seen = accept_when_waiting([name], lambda: len(notes()) > before, limit)
    end = time.monotonic() + 300
    while len(notes()) <= before and time.monotonic() < end:
        time.sleep(0.5)
    told = notes()[before:]
    note = told[-1]["body"] if told else "none"
    outcome = a.status()["history"][0]["text"] if told else "no outcome in 300 s"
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


def started(tag=""):
    """PC-A and PC-B started, each with a fresh folder, PC-B listed by PC-A."""
    global a, b, b_id
    a = Instance(harness, ns_a, os.path.join(work, f"a{tag}"), "PC-A", broadcast)
    b = Instance(harness, ns_b, os.path.join(work, f"b{tag}"), "PC-B", broadcast, phone_token=TOKEN)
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
    return (f"{total} MB ({resident} MB resident), {threads} threads, {fds} descriptors, "
            f"{cpu_seconds(f'/proc/{pid}/stat'):.1f} CPU seconds so far")


def first_to_last(samples):
    """PSS at the first minute's sample and the most it was after: the trend once the server's
    worker threads have all been used."""
    mb = [float(figures.split()[0]) for when, figures in samples[1:] if figures.split()[0] != "?"]
    return f"{mb[0]:.0f} MB, at most {max(mb):.0f} MB after" if mb else "not sampled"


def churn_for_long():
    seconds = argument or 600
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
    # The churn's cost as it goes on: what its answers kept cost grows with them.
    cpu_at = [float(figures.split(", ")[-1].split()[0]) for _, figures in samples]
    per_minute = [f"{b - a:.0f}" for a, b in zip(cpu_at, cpu_at[1:])]
    print(f"  PC-B's CPU seconds minute by minute: {' '.join(per_minute)}; the phone's 20 MB in the first two "
          f"minutes {median(phone_times[:4])} s, in the last two {median(phone_times[-4:])} s", flush=True)


def stopped():
    for pc in ("a", "b"):
        if pc in globals():
            globals()[pc].stop()
            del globals()[pc]


def megabyte_file(name, mb=1):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        for _ in range(mb):
            f.write(os.urandom(MB))
    return path


def linked(source, name):
    path = os.path.join(work, name)
    os.link(source, path)
    return path


def forget_saved(names):
    for name in names:
        for f in glob.glob(os.path.join(b.downloads(), name)):
            os.remove(f)


def bounds():
    count = int(argument or 40)
    one = megabyte_file("one.bin")
    for kind in ("waiting", "unfinished", "bodies"):
        started(f"-{kind}")
        log = f"bounds-{kind}"
        held = strangers(kind, count, 40, log=log)
        settled(log, 10)
        outcomes = collections.Counter()
        arrived = 0
        for i in range(10):
            fresh_a_address()
            path = linked(one, f"pc-a-{kind}-{i}.bin")
            outcome, _, same, _, seen = send(path, 60)
            arrived += outcome == "Sent to PC-B." and same
            outcomes[f"{outcome} ({seen})"] += 1
            forget_saved([os.path.basename(path)])
        waiting = b.status()["waitingCount"]
        held.terminate()
        held.wait()
        print(f"{count} addresses each at its bound of {kind} ({churn_answers(log)}; PC-B lists {waiting} "
              f"waiting): a real PC's 1 MB from a fresh address reached PC-B's user and read \"Sent to PC-B.\" "
              f"{arrived} of 10 (goal: 10); outcomes {dict(outcomes)}", flush=True)
        stopped()


def two_sends():
    mb = int(argument or 500)
    started()
    held = strangers("unfinished", 159, 41, per_address=2, log="twosends")
    settled("twosends", 5)
    big = megabyte_file("two.bin", mb)
    fresh_answers = collections.Counter()
    both = 0
    seen = []
    for r in range(10):
        paths = [linked(big, f"pc-a-two{r}{x}.bin") for x in "ab"]
        names = [os.path.basename(p) for p in paths]
        notes = lambda: a.recorded()["notifications"]
        before = len(notes())
        stop = threading.Event()

        def fresh():
            k = 0
            while not stop.wait(0.3):
                k += 1
                fresh_answers[one_byte(f"127.0.{100 + r}.{k % 250 + 1}", f"fresh{r}x{k}")] += 1

        sender = threading.Thread(target=fresh)
        sender.start()
        a.invoke("share_send", {"target": b_id, "paths": [paths[0]], "text": None})
        time.sleep(0.3)
        a.invoke("share_send", {"target": b_id, "paths": [paths[1]], "text": None})
        accepted = accept_when_waiting(names, lambda: len(notes()) >= before + 2, 600)
        end = time.monotonic() + 300
        while len(notes()) < before + 2 and time.monotonic() < end:
            time.sleep(0.5)
        stop.set()
        sender.join()
        told = [n["body"] for n in notes()[before:]]
        whole = sum(subprocess.run(["cmp", "-s", big, os.path.join(b.downloads(), n)]).returncode == 0 for n in names)
        both += told == ["Sent to PC-B."] * 2 and whole == 2
        seen.append(f"{len(accepted)} waited, {whole} whole, {told}")
        forget_saved(names)
        for p in paths:
            os.remove(p)
    held.terminate()
    held.wait()
    print(f"an honest PC's two {mb} MB sends 0.3 s apart beside 159 addresses with 2 unfinished batches each "
          f"({churn_answers('twosends')}) and a fresh one-byte send every 0.3 s (answers {dict(fresh_answers)}): "
          f"both arrived whole and read \"Sent to PC-B.\" in {both} of 10 rounds (goal: 10)", flush=True)
    for r, line in enumerate(seen):
        if line != "2 waited, 2 whole, ['Sent to PC-B.', 'Sent to PC-B.']":
            print(f"  round {r}: {line}")


def answers():
    count = int(argument or 70)
    one = megabyte_file("one.bin")
    read = collections.Counter()
    accepted_read = 0
    for r in range(10):
        started(f"-{r}")
        sources = [f"127.0.43.{i + 1}" for i in range(count + 1)]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            sent = collections.Counter(pool.map(one_byte, sources[:count], [f"s{r}x{i}" for i in range(count)]))
        waiting = b.wait(lambda s: s["waitingCount"] >= sent[200], 60) or b.status()
        # The status lists a few at a time.
        while waiting["waiting"]:
            for w in waiting["waiting"]:
                b.invoke("share_answer", {"id": w["id"], "accept": False, "always": False})
            waiting = b.status()
        path = linked(one, f"pc-a-answer{r}.bin")
        name = os.path.basename(path)
        before = len(a.recorded()["notifications"])
        a.invoke("share_send", {"target": b_id, "paths": [path], "text": None})
        ids = accept_when_waiting([name], lambda: len(a.recorded()["notifications"]) > before, 60)
        late = one_byte(sources[count], f"late{r}")
        status = status_seen_by_a(ids[name]) if ids else "never waited"
        told = "not asked"
        if status == "accepted":
            end = time.monotonic() + 30
            while len(a.recorded()["notifications"]) <= before and time.monotonic() < end:
                time.sleep(0.5)
            told = next((n["body"] for n in a.recorded()["notifications"][before:]), "nothing in 30 s")
        accepted_read += status == "accepted" and told == "Sent to PC-B."
        read[f"stranger answers {dict(sent)}, the next one {late}; PC-B answers PC-A \"{status}\", PC-A told "
             f"\"{told}\""] += 1
        stopped()
    print(f"{count} addresses' one-byte batches turned down, then PC-A's 1 MB accepted and one more stranger's "
          f"batch: PC-A read its answer as accepted in {accepted_read} of 10 (goal: 10)", flush=True)
    for line, n in read.items():
        print(f"  {n}x {line}")


def open_page(pc):
    """PC's Share page open in headless Chromium in its namespace, until page_figures()."""
    viewer = subprocess.Popen(["ip", "netns", "exec", pc.ns, "node", os.path.join(here, "share_page.mjs"),
                               f"http://127.0.0.1:{pc.port}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    line = viewer.stderr.readline()
    if "share page open" not in line:
        sys.exit(f"the Share page didn't open: {line}{viewer.stderr.read()}")
    return viewer


def page_figures(viewer):
    out, _ = viewer.communicate(timeout=60)
    return out.strip()


def status_reads(stop, figures):
    """PC-B's status read again and again until STOP: (seconds, bytes) of each into FIGURES."""
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            size = len(json.dumps(b.status()))
        except (OSError, RuntimeError):
            size = 0
        figures.append((time.monotonic() - t0, size))
        stop.wait(0.5)


def page():
    started()
    held = strangers("waiting", 250, 40, log="page-waiting")
    settled("page-waiting", 20)
    waiting = b.status().get("waitingCount")
    viewer = open_page(b)
    stop = threading.Event()
    reads = []
    reader = threading.Thread(target=status_reads, args=(stop, reads))
    reader.start()
    one = megabyte_file("one.bin")
    times = []
    for i in range(5):
        fresh_a_address()
        path = linked(one, f"pc-a-page-{i}.bin")
        name = os.path.basename(path)
        t0 = time.monotonic()
        a.invoke("share_send", {"target": b_id, "paths": [path], "text": None})
        ids = accept_when_waiting([name], lambda: False, 60)
        times.append(time.monotonic() - t0 if ids else None)
        forget_saved([name])
    stop.set()
    reader.join()
    figures = page_figures(viewer)
    held.terminate()
    held.wait()
    took = [f"{t:.2f}" if t is not None else "never" for t in times]
    print(f"{waiting} batches waiting with PC-B's Share page open: PC-A's 1 MB accepted by PC-B's user "
          f"{', '.join(took)} s after the send (goal: under 2 s); PC-B's status read {len(reads)} times, "
          f"longest {max(r[0] for r in reads):.3f} s, median {statistics.median(r[0] for r in reads):.3f} s, "
          f"{max(r[1] for r in reads)} bytes at most; the page: {figures}", flush=True)


def cpu_seconds(stat_path):
    fields = open(stat_path).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine():
    """Busy and all CPU seconds of the machine so far."""
    ticks = [int(x) for x in open("/proc/stat").readline().split()[1:9]]
    idle = ticks[3] + ticks[4]
    return (sum(ticks) - idle) / os.sysconf("SC_CLK_TCK")


def look(churner=None):
    """Now: the time, PC-B's CPU seconds (its threads, those ended too), its threads, the churn's
    CPU seconds and batches answered, this script's own CPU seconds and the machine's busy ones."""
    own = os.times()
    return {"time": time.monotonic(), "b": cpu_seconds(f"/proc/{b.pid}/stat"),
            "threads": len(os.listdir(f"/proc/{b.pid}/task")),
            "churn": cpu_seconds(f"/proc/{churner.pid}/stat") if churner else 0.0,
            "batches": sum(ast.literal_eval(churn_answers()).values()) if churner else 0,
            "self": own.user + own.system, "machine": machine()}


def over(first, last, label):
    took = last["time"] - first["time"]
    cores = lambda key: (last[key] - first[key]) / took
    others = cores("machine") - cores("b") - cores("churn") - cores("self")
    return (f"{label} over {took:.1f} s: PC-B {cores('b'):.2f} cores ({last['threads']} threads), the churn's "
            f"client {cores('churn'):.2f} ({cores('batches'):.0f} batches a second), this script "
            f"{cores('self'):.2f}, the machine {cores('machine'):.2f} busy of {os.cpu_count()}, others "
            f"{max(0.0, others):.2f}; load {open('/proc/loadavg').read().split()[0]}")


def cpu():
    uploads = int(argument or 20)
    started()
    viewer = open_page(b) if mode == "cpupage" else None
    phone_upload("warm")
    first = look()
    alone = [phone_upload(f"alone{i}") for i in range(uploads)]
    alone_look = over(first, look(), f"{uploads} uploads alone")
    churner = churn(3600)
    stop = threading.Event()
    decliner = threading.Thread(target=turn_down_strangers, args=(stop,))
    decliner.start()
    time.sleep(5)
    quiet = look(churner)
    time.sleep(10)
    churn_only = look(churner)
    during = [phone_upload(f"during{i}") for i in range(uploads)]
    last = look(churner)
    stop.set()
    decliner.join()
    churner.terminate()
    churner.wait()
    m_alone, m_during = median(alone), median(during)
    ratio = f"{float(m_during) / float(m_alone):.2f}" if "none" not in (m_alone, m_during) else "?"
    print(f"the phone's 20 MB (median of {uploads}): {m_alone} s alone, {m_during} s beside 34 resending "
          f"addresses ({churn_answers()}; PC-B's user turned down {declined[0]}), {ratio}x (goal: within 1.5x "
          f"where the machine's load is the churn's own)", flush=True)
    print(f"  {alone_look}")
    print(f"  {over(quiet, churn_only, 'the churn alone')}")
    print(f"  {over(churn_only, last, f'{uploads} uploads beside the churn')}")
    if viewer:
        print(f"  PC-B's Share page open throughout: {page_figures(viewer)}")


try:
    {"instances": instances, "churn": churn_for_long, "bounds": bounds, "twosends": two_sends,
     "answers": answers, "cpu": cpu, "cpupage": cpu, "page": page}[mode]()
finally:
    stopped()
