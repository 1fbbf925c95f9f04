"""The real program (its GTK window on the private display share_page_stall.sh made) in namespace
NS, with page_probe.js in its pages and its window's heartbeat (QUILLFERN_HEARTBEAT) written to
WORK/heartbeat: 250 stranger addresses on its loopback each leave 8 one-byte batches waiting
(stale_batches.py), the program raising its Share page as they come; then Home and Share are
clicked (xdotool) and a PC sends 1 MB from a fresh address five times, each accepted from the page
as soon as its line shows. Prints, for the arrival and for the page open with 2,000 waiting, the
gaps of the window's loop, how much its thread ran and waited for a processor and how often the
page read the status; the time from the click to the waiting list drawn, and each send's time
until the PC reads "accepted".
    page_stall.py PROGRAM NS WORK"""
import http.client
import os
import queue
import re
import subprocess
import sys
import threading
import time

program, ns, work = sys.argv[1:4]
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from instance import connect_in, stop_process  # noqa: E402

PORT = 47613
MB = 1 << 20
heartbeat = os.path.join(work, "heartbeat")


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


env = dict(os.environ, QUILLFERN_HEARTBEAT=heartbeat, QUILLFERN_TRACE_BRIDGE="1",
           QUILLFERN_BENCH_SCRIPT=os.path.join(here, "page_probe.js"))
qf = subprocess.Popen(["ip", "netns", "exec", ns, program], env=env, stdout=subprocess.PIPE,
                      stderr=subprocess.STDOUT)
told = queue.Queue()  # (ms, words) of each "qf-bench" line
reads = []  # when each of the page's status reads was answered
log = open(os.path.join(work, "program.log"), "w")


def listen():
    for raw in qf.stdout:
        at = now_ms()
        text = raw.decode(errors="replace")
        log.write(text)
        if "bridge: main share_get" in text:
            reads.append(at)
        m = re.search(r"qf-bench (.*)", text)
        if m:
            told.put((at, m.group(1).split()))


threading.Thread(target=listen, daemon=True).start()


def next_told(word, limit_s=120, test=lambda words: True):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        try:
            at, words = told.get(timeout=0.5)
        except queue.Empty:
            continue
        if words[0] == word and test(words):
            return at, words
    qf.kill()
    sys.exit(f"the page never told \"{word}\"; see {work}/program.log")


def gaps(since, until):
    """The gaps of the window's loop within [since, until], as (ms from SINCE at their end, ms)."""
    try:
        beats = [tuple(map(int, line.split())) for line in open(heartbeat)]
    except FileNotFoundError:
        return []
    return [(end - since, gap) for end, gap in beats if end - gap < until and end > since]


def told_gaps(since, until):
    found = gaps(since, until)
    over = [f"{gap} ms at {at / 1000:.1f} s" for at, gap in found if gap > 50]
    return f"longest gap {max((g for _, g in found), default=0)} ms, {len(over)} over 50 ms" + \
        (f" ({', '.join(over[:12])}{' ...' if len(over) > 12 else ''})" if over else "")


def request(method, target, source, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        c.sock = connect_in(ns, PORT, 60, "127.0.0.1", source)
        c.request(method, target, body=body, headers={"x-brambold-pc": "Laptop", **(headers or {})})
        r = c.getresponse()
        return r.status, r.read()
    except OSError:
        return 0, b""
    finally:
        c.close()


def thread_busy():
    """The seconds the program's window thread (its first) ran, and waited for a processor, so far."""
    ran, waited = open(f"/proc/{qf.pid}/task/{qf.pid}/schedstat").read().split()[:2]
    return int(ran) / 1e9, int(waited) / 1e9


def busy_share(since_ms, since):
    now, took = thread_busy(), (now_ms() - since_ms) / 1000
    return (f"the window's thread ran {100 * (now[0] - since[0]) / took:.0f}% of the time and waited for a "
            f"processor {100 * (now[1] - since[1]) / took:.0f}%")


def click(x, y):
    subprocess.run(["xdotool", "mousemove", "--window", window, x, y, "click", "1"], check=True)


try:
    _, tabs = next_told("tabs")
    window = subprocess.run(["xdotool", "search", "--all", "--pid", str(qf.pid), "--onlyvisible", "--name",
                             "^Quillfern$"], capture_output=True, text=True).stdout.split()[0]
    # The program itself brings its Share page forward as strangers' batches come to wait.
    start, start_busy = now_ms(), thread_busy()
    strangers = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.join(here, "stale_batches.py"),
                                  str(PORT), "250", "8", "3", "3600", "40", "1", "1"],
                                 stderr=open(os.path.join(work, "strangers"), "w"))
    # Their first round told, and 10 s more: the page's reads on their notices settle.
    end = time.monotonic() + 300
    while not open(os.path.join(work, "strangers")).read() and time.monotonic() < end:
        time.sleep(0.5)
    time.sleep(10)
    arrived = now_ms()
    page_reads = sum(start <= r <= arrived for r in reads)
    arrival = f"{told_gaps(start, arrived)}, {busy_share(start, start_busy)}, the page read the status {page_reads} times"
    # The user looks at Home, then back at Share: the page reads all that waits anew.
    click(tabs[1], tabs[2])
    time.sleep(2)
    load_open = load()
    while not told.empty():
        told.get_nowait()
    clicked, clicked_busy = now_ms(), thread_busy()
    click(tabs[3], tabs[4])
    drawn, shown = next_told("shown", 60)
    one = os.urandom(MB)
    times = []
    for i in range(5):
        batch, source = f"pcstall{i}", f"127.0.7.{i + 1}"
        t0 = time.monotonic()
        status, _ = request("POST", f"/api/send?batch={batch}&total=1&name=pc-stall-{i}.bin", source, one)
        answer = None
        while status == 200 and time.monotonic() - t0 < 60:
            _, body = request("GET", f"/api/batch?id={batch}", source)
            if b'"accepted"' in body:
                answer = time.monotonic() - t0
                break
            time.sleep(0.05)
        times.append(answer)
        time.sleep(2)
    end = now_ms()
    open_busy = busy_share(clicked, clicked_busy)
    strangers.terminate()
    strangers.wait()
    answers = open(os.path.join(work, "strangers")).read().split("\n")
    answers = next((line for line in reversed(answers) if line), "{}")
    taken = ", ".join(f"{t:.2f}" if t is not None else "never" for t in times)
    page_reads = sum(clicked <= r <= end for r in reads)
    print(f"250 addresses leaving 8 one-byte batches each (answers {answers}), the real program raising its Share "
          f"page as they came, over {(arrived - start) / 1000:.0f} s: the window's loop {arrival}", flush=True)
    print(f"{shown[1]} waiting ({shown[2]} lines listed), Home then Share clicked (load {load_open}): the waiting "
          f"list drawn {drawn - clicked:.0f} ms after the click; a PC's 1 MB from a fresh address accepted from the "
          f"page {taken} s after the send (goal: under 2 s); over those {(end - clicked) / 1000:.0f} s the page read "
          f"the status {page_reads} times and the window's loop had its {told_gaps(clicked, end)} (goal: none over "
          f"50 ms), {open_busy}; load {load()}", flush=True)
finally:
    stop_process(qf)
