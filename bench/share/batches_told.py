"""A PC's two batches 3 s apart, told by the real program (share_batches.sh makes the private
display, session bus and LAN): RUNS times, both copies started afresh, PC-A (the page harness in
NS_A: the real dispatcher and its send path to another PC) sends one 500 MB file to PC-B (the
real program in NS_B, started hidden as at log-in, sharing on, its home on a tmpfs), and 3 s
after that send began, 500 small files: two batches from one address. PC-B's notices are read
from the recording notification server on the session bus (NOTIFIER), its main window's
mappings from the X server (xev). Once a notice has shown the window the user closes it (Alt+F4),
as a person would, so a later notice must map it again.
Told: both batches in PC-B's notices (two notices, or the first and one that gathers the rest)
within 45 s of the second send; shown: the window mapped with each of those notices.
    batches_told.py PROGRAM HARNESS NOTIFIER NS_A NS_B BROADCAST WORK RUNS"""
import glob
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

program, harness, notifier, ns_a, ns_b, broadcast, work, runs = sys.argv[1:9]
runs = int(runs)
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from instance import Instance, stop_process  # noqa: E402

MB = 1 << 20
SMALL_FILES = 500
BETWEEN_SENDS = 3.0  # the case itself: the second batch begins this long after the first
TOLD_WITHIN = 45.0   # after the second send: the notice gap is 30 s
MAP_WITHIN = 5.0     # a notice's window is mapped within this of it

events = queue.Queue()  # (monotonic time, kind, detail): a "notice" and its text, or a "map"


def follow(stream, parse):
    def read():
        for line in stream:
            found = parse(line)
            if found:
                events.put((time.monotonic(), *found))
    threading.Thread(target=read, daemon=True).start()


def notice(line):
    m = re.search(r"'([^']* \(PC\)) wants to send (.+?)\. Open Quillfern to accept\.", line)
    return ("notice", f"{m.group(1)} wants to send {m.group(2)}") if line.startswith("Notify (") and m else None


def mapping(line):
    # What the program and the window manager do; not the notes clients send about it.
    if "synthetic NO" not in line:
        return None
    return ("map", "") if line.startswith("MapNotify") else None


def batches_in(text):
    """How many batches a notice tells: "… wants to send 3 more transfers" tells 3."""
    m = re.search(r"wants to send (\d+) more transfers$", text)
    return int(m.group(1)) if m else 1


def next_event(until):
    try:
        return events.get(timeout=max(0.0, until - time.monotonic()))
    except queue.Empty:
        return None


def window_of(pid, limit=120):
    """The program's main window, once it exists (hidden), by the role the program gives it: its
    other windows of the same name (its client leader, GDK's own) are never shown."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        found = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", "^Quillfern$"],
                               capture_output=True, text=True).stdout.split()
        for window in found:
            role = subprocess.run(["xprop", "-id", window, "WM_WINDOW_ROLE"], capture_output=True, text=True).stdout
            if role.strip().endswith('= "main"'):
                return window
        time.sleep(0.1)
    return None


def viewable(window, want=True, limit=MAP_WITHIN):
    """Whether the window comes to be on the screen (or off it) within LIMIT seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        if ("Map State: IsViewable" in info) == want:
            return True
        time.sleep(0.05)
    return False


def close(window):
    """The user closes the window as a person does, brought forward, with Alt+F4: whether it went."""
    subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True, timeout=30)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=True, timeout=30)
    return viewable(window, False, 10)


def arrived(home):
    """What PC-B holds of the batches in its staging folder: (files, MB) of each."""
    held = []
    for folder in sorted(glob.glob(os.path.join(home, "Downloads", ".quillfern-incoming", "*"))):
        files = [os.path.join(folder, f) for f in os.listdir(folder)]
        held.append((len(files), sum(os.path.getsize(f) for f in files) / MB))
    return sorted(held)


def receiver(folder):
    for d in ("home", "data/com.brambold.app", "config"):
        os.makedirs(os.path.join(folder, d), exist_ok=True)
    os.makedirs(os.path.join(folder, "runtime"), mode=0o700)
    with open(os.path.join(folder, "data", "com.brambold.app", "share.json"), "w") as f:
        f.write('{"enabled": true, "devices": []}')
    env = dict(os.environ, HOME=f"{folder}/home", XDG_DATA_HOME=f"{folder}/data", XDG_CONFIG_HOME=f"{folder}/config",
               XDG_RUNTIME_DIR=f"{folder}/runtime", COMPUTERNAME="PC-B")
    env.pop("HOSTNAME", None)
    # `ip netns exec` execs the program in its own place: the pid is the program's.
    return subprocess.Popen(["ip", "netns", "exec", ns_b, program, "--hidden"], env=env,
                            stdout=open(os.path.join(folder, "program.log"), "w"), stderr=subprocess.STDOUT)


def one_run(n, big, small):
    folder = os.path.join(work, "runs", str(n))
    launched = time.monotonic()
    qf = receiver(folder)
    pc_a = watcher = None
    try:
        pc_a = Instance(harness, ns_a, os.path.join(work, f"a{n}"), "PC-A", broadcast)
        window = window_of(qf.pid)
        if not window:
            return False, False, f"PC-B's window never came (see {folder}/program.log)"
        watcher = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", window, "-event", "structure"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        follow(watcher.stdout, mapping)
        listed = pc_a.wait(lambda s: any(p["name"] == "PC-B" for p in s["peers"]), 60)
        if not listed:
            return False, False, "PC-A never listed PC-B"
        b_id = next(p["id"] for p in listed["peers"] if p["name"] == "PC-B")
        while not events.empty():  # nothing of before the sends counts
            events.get_nowait()
        t0 = time.monotonic()
        pc_a.invoke("share_send", {"target": b_id, "paths": [big], "text": None})
        time.sleep(max(0.0, t0 + BETWEEN_SENDS - time.monotonic()))
        t1 = time.monotonic()
        pc_a.invoke("share_send", {"target": b_id, "paths": small, "text": None})

        notices, maps, closes = [], [], 0  # notices: (time, text)
        told = lambda: sum(batches_in(text) for _, text in notices)
        shown = lambda: [any(-0.5 <= m - t <= MAP_WITHIN for m in maps) for t, _ in notices]
        deadline = t1 + TOLD_WITHIN
        while not (told() >= 2 and all(shown())):
            # Until both are told, then until the last notice's window could have come.
            event = next_event(deadline if told() < 2 else notices[-1][0] + MAP_WITHIN)
            if event is None:
                break
            at, kind, detail = event
            if kind == "notice":
                notices.append((at, detail))
            elif kind == "map":
                maps.append(at)
                # Shown for the user, who closes it once it is on the screen.
                closes += viewable(window) and close(window)
        both_told = told() >= 2
        both_shown = both_told and all(shown())
        said = "; ".join(f"\"{text}\" {t - t0:.1f} s after the first send, window "
                         f"{'shown' if s else 'NOT shown'}" for (t, text), s in zip(notices, shown()))
        held = ", ".join(f"{files} file{'s' * (files != 1)} of {mb:.1f} MB" for files, mb in arrived(os.path.join(folder, "home")))
        return both_told, both_shown, (f"PC-B started {t0 - launched:.1f} s before the first send; "
                                       f"{said or 'nothing told'}; window mapped {len(maps)} times and closed "
                                       f"by the user {closes} times; PC-B holds {held or 'nothing'}")
    finally:
        if watcher:
            watcher.kill()
            watcher.wait()
        if pc_a:
            pc_a.stop()
        stop_process(qf)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    sending = os.path.join(work, "send")
    os.makedirs(os.path.join(sending, "small"))
    big = os.path.join(sending, "big.bin")
    with open(big, "wb") as f:
        f.truncate(500 * MB)  # sparse: the send reads 500 MB, the disk holds none of it
    small = []
    for i in range(SMALL_FILES):
        small.append(os.path.join(sending, "small", f"note-{i:03}.txt"))
        with open(small[-1], "wb") as f:
            f.write(os.urandom(4096))
    services = subprocess.Popen([notifier, "--notifications-only"], stdout=subprocess.PIPE, text=True)
    try:
        if services.stdout.readline().strip() != "ready":
            sys.exit("the notification server didn't start")
        follow(services.stdout, notice)
        told = shown = 0
        for n in range(1, runs + 1):
            both_told, both_shown, line = one_run(n, big, small)
            told += both_told
            shown += both_shown
            print(f"run {n}: {line}", flush=True)
        print(f"a PC's 500 MB, then 500 files 3 s after it began: told {told} of {runs}, window shown {shown} of "
              f"{runs} (goal: {runs} of {runs})", flush=True)
    finally:
        stop_process(services)


main()
