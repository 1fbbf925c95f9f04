# Drives the real program on a private X display and reads its heartbeat (QUILLFERN_HEARTBEAT:
# one "<monotonic ms> <gap ms>" line per stall of the window's thread over 20 ms).
#   drive.py copies|open|stream|search PID HEARTBEAT LOG [N]
# copies  N text copies 2 s apart: the longest stall in the 2 s after each.
# open    N times Alt+V, each shown and hidden again: the longest stall in the 2 s after the key, and the time
#         until the page has the clip list it asked for when shown.
# stream  N copies 0.25 s apart: the time from the last copy until the program is idle (less
#         than 5 % of a core over 250 ms), and the longest stall during the stream.
# commands N rounds of the gallery's commands from its keys (the gallery starts on Saved): the
#         longest stall from the key until 2 s after the command answered, for each command.
# burst   N copies 0.4 s apart, begun at once: whether "history.json" then holds all N, newest
#         first (HEARTBEAT is then the history file).
# startup N copies 0.4 s apart begun 0.5 s after the program was started (BENCH_LAUNCHED, wall-clock
#         ms), Alt+V after the second: whether "history.json" (BENCH_HISTORY) then holds all N
#         newest first, the longest stall of the window's thread from the start and after start-up's
#         window work (BENCH_TRACE, its "setup done" mark), and when the shown gallery had its lists.
# search  N times Alt+V, then a search typed into the shown gallery, 100 ms a key and then as a
#         burst (10 ms a key): the longest stall from the first key until 1 s after the last.
# saved   N times Alt+V on the Saved tab: the time until the page has its saved list (the slice it
#         draws) and the longest stall in the 2 s after the key.
# written N copies 0.5 s apart: the bytes the program wrote (/proc/PID/io) a copy on average, from
#         the first copy until 5 s after the last, and the longest stall during the stream.
import os, subprocess, sys, time

mode, pid, heartbeat, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
count = int(sys.argv[5]) if len(sys.argv) > 5 else 10
hz = os.sysconf("SC_CLK_TCK")


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


def stalls(since, until):
    worst = 0
    try:
        for line in open(heartbeat):
            end, gap = map(int, line.split())
            if end - gap < until and end > since:
                worst = max(worst, gap)
    except FileNotFoundError:
        pass
    return worst


def cpu_ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def copy(text):
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(text.encode())
    p.stdin.close()


def key(name):
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=False)


def gallery_shown():
    found = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--onlyvisible", "--name",
                            "^Quillfern gallery$"], capture_output=True, text=True)
    return bool(found.stdout.strip())


def wait_shown(shown, limit_ms=5000):
    start = now_ms()
    while gallery_shown() != shown and now_ms() - start < limit_ms:
        time.sleep(0.02)


def log_lines():
    with open(log, errors="replace") as f:
        return f.read().count("bridge: gallery clip_list ok")


def log_count(line):
    with open(log, errors="replace") as f:
        return f.read().count(line)


def shown_gallery():
    if not gallery_shown():
        key("alt+v")
        wait_shown(True)
        time.sleep(1.5)  # the page loads its lists
    found = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--onlyvisible", "--name",
                            "^Quillfern gallery$"], capture_output=True, text=True).stdout.split()
    if found:
        subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], check=False, capture_output=True)
        time.sleep(0.3)


def command(name, keys, text=None):
    """Presses the keys in the shown gallery; the longest stall until 2 s after `name` answered."""
    shown_gallery()
    answered = log_count(f"bridge: gallery {name} ")
    start = now_ms()
    for k in keys:
        if k == "TYPE":
            subprocess.run(["xdotool", "type", "--delay", "20", text], check=False)
        else:
            key(k)
            time.sleep(0.15)
    while log_count(f"bridge: gallery {name} ") <= answered and now_ms() - start < 20000:
        time.sleep(0.01)
    done = now_ms()
    if log_count(f"bridge: gallery {name} ") <= answered:
        return None
    time.sleep(2)
    return stalls(start, now_ms())


def summary(values):
    values = sorted(values)
    return f"median {values[len(values) // 2]} ms, worst {values[-1]} ms"


stamp = str(time.time_ns())
if mode == "copies":
    worst = []
    for i in range(count):
        start = now_ms()
        copy(f"bench copy {stamp} {i}")
        time.sleep(2)
        worst.append(stalls(start, now_ms()))
    print(f"copy: longest stall of the window's thread {summary(worst)} (goal: under 50)")
elif mode == "open":
    worst, lists = [], []
    for i in range(count):
        asked = log_lines()
        start = now_ms()
        key("alt+v")
        landed = None
        while now_ms() - start < 2000 or (landed is None and now_ms() - start < 20000):
            if landed is None and log_lines() > asked:
                landed = round(now_ms() - start)
            time.sleep(0.005)
        worst.append(stalls(start, now_ms()))
        lists.append(landed if landed is not None else 9999)
        key("alt+v")  # the key hides it again
        wait_shown(False)
        time.sleep(1.5)
    print(f"open: longest stall of the window's thread {summary(worst)} (goal: under 50)")
    print(f"open: clip list answered {summary(lists)} after Alt+V")
elif mode == "commands":
    # The gallery starts on Saved; each step leaves it where the next expects it.
    steps = [("saved_paste", ["Return"]), ("saved_delete", ["Delete"]), ("clip_copy", ["Tab", "ctrl+c"]),
             ("clip_paste", ["Return"]), ("clip_delete", ["Delete"]), ("saved_from_clip", ["ctrl+d"]),
             ("clip_stack_start", ["ctrl+s", "ctrl+Return"]), ("reminders_put", ["ctrl+r", "TYPE", "ctrl+Return"])]
    worst = {name: [] for name, _ in steps}
    for i in range(count):
        for name, keys in steps:
            worst[name].append(command(name, keys, f"bench reminder {i}"))
        key("Escape")  # the reminder put leaves the gallery on Reminders: back to Saved
        wait_shown(False)
        shown_gallery()
        key("Tab")
        key("Escape")
        wait_shown(False)
        time.sleep(1)
    for name, values in worst.items():
        done = [v for v in values if v is not None]
        print(f"{name}: longest stall of the window's thread " + (summary(done) if done else "never answered")
              + (f" ({len(values) - len(done)} not answered)" if len(done) < len(values) else "") + " (goal: under 50)")
elif mode == "burst":
    import json
    texts = [f"burst copy {stamp} {i}" for i in range(count)]
    for text in texts:
        copy(text)
        time.sleep(0.4)
    time.sleep(10)
    clips = json.load(open(heartbeat))
    recorded = [c["text"] for c in clips if c["text"].startswith(f"burst copy {stamp} ")]
    numbers = [int(t.rsplit(" ", 1)[1]) for t in recorded]
    in_order = bool(numbers) and numbers == sorted(numbers, reverse=True)
    missing = sorted(set(range(count)) - set(numbers))
    print(f"burst of {count} copies 0.4 s apart: {len(recorded)} recorded, "
          + ("newest first, in order" if in_order else "NOT in order") + f" (goal: all {count}, in order)"
          + (f"; missing: {' '.join(map(str, missing[:20]))}" if missing else ""))
elif mode == "startup":
    import json
    offset = time.time() * 1000 - now_ms()  # the trace's marks and the launch are wall-clock ms
    launched = int(os.environ["BENCH_LAUNCHED"]) - offset
    history = os.environ["BENCH_HISTORY"]
    texts = [f"startup copy {stamp} {i}" for i in range(count)]
    time.sleep(max(0, launched + 500 - now_ms()) / 1000)
    first_copy = now_ms()
    pressed = None
    answered = {}
    for i, text in enumerate(texts):
        copy(text)
        if i == 1:
            key("alt+v")
            pressed = now_ms()
        deadline = now_ms() + 400
        while now_ms() < deadline:
            for name in ("clip_list", "saved_list"):
                if pressed is not None and name not in answered and log_count(f"bridge: gallery {name} ok"):
                    answered[name] = round(now_ms() - pressed)
            time.sleep(0.01)
    numbers = []
    last_copy = now_ms()
    while now_ms() - last_copy < 20000:
        try:
            clips = json.load(open(history))
        except (OSError, ValueError):
            clips = []
        recorded = [c["text"] for c in clips if c["text"].startswith(f"startup copy {stamp} ")]
        numbers = [int(t.rsplit(" ", 1)[1]) for t in recorded]
        if len(numbers) >= count:
            break
        time.sleep(0.5)
    while pressed is not None and len(answered) < 2 and now_ms() - pressed < 30000:
        for name in ("clip_list", "saved_list"):
            if name not in answered and log_count(f"bridge: gallery {name} ok"):
                answered[name] = round(now_ms() - pressed)
        time.sleep(0.05)
    time.sleep(1)
    setup_done = None
    marks = []
    for line in open(os.environ["BENCH_TRACE"]) if os.path.exists(os.environ["BENCH_TRACE"]) else []:
        at, step = line.split(" ", 1)
        marks.append(f"{round(int(at) - offset - launched)} {step.strip()}")
        if step.strip() == "setup done" and setup_done is None:
            setup_done = int(at) - offset
    end = now_ms()
    long_stalls = []
    for line in open(heartbeat) if os.path.exists(heartbeat) else []:
        at, gap = map(int, line.split())
        if gap > 100:
            long_stalls.append(f"{gap} ms ending {round(at - launched)} ms after the start")
    print(f"start-up: first copy {round(first_copy - launched)} ms after the start; marks (ms after the start): "
          + "; ".join(marks))
    print("start-up: stalls over 100 ms: " + ("; ".join(long_stalls) if long_stalls else "none"))
    in_order = bool(numbers) and numbers == sorted(numbers, reverse=True) and len(set(numbers)) == len(numbers)
    missing = sorted(set(range(count)) - set(numbers))
    print(f"start-up: {count} copies 0.4 s apart from 0.5 s after the start: {len(set(numbers))} recorded, "
          + ("newest first, in order, none twice" if in_order else "NOT in order") + f" (goal: all {count}, in order)"
          + (f"; missing: {' '.join(map(str, missing[:20]))}" if missing else ""))
    print(f"start-up: longest stall of the window's thread {stalls(launched, end)} ms from the start"
          + (f", {stalls(setup_done, end)} ms once start-up's window work was done "
             f"({round(setup_done - launched)} ms after the start)" if setup_done is not None else "")
          + " (goal: under 100)")
    print("start-up: Alt+V 1 s after the start, the gallery had " + ", ".join(
        f"{name} {answered[name]} ms" if name in answered else f"{name} never" for name in ("clip_list", "saved_list"))
          + " after the key")
elif mode == "search":
    typed = "text number 4217"
    worst = {100: [], 10: []}
    for i in range(count):
        key("alt+v")
        wait_shown(True)
        time.sleep(2)  # the lists are in
        for delay in worst:
            start = now_ms()
            subprocess.run(["xdotool", "type", "--delay", str(delay), typed], check=False)
            time.sleep(1)
            worst[delay].append(stalls(start, now_ms()))
            for _ in typed:
                key("BackSpace")
            time.sleep(1)
        key("Escape")
        wait_shown(False)
        time.sleep(1)
    for delay, values in worst.items():
        print(f"search: {len(typed)} keys {delay} ms apart, longest stall of the window's thread {summary(values)} (goal: under 50)")
elif mode == "saved":
    worst, lists = [], []
    for i in range(count):
        asked = log_count("bridge: gallery saved_list ok")
        start = now_ms()
        key("alt+v")
        landed = None
        while now_ms() - start < 2000 or (landed is None and now_ms() - start < 20000):
            if landed is None and log_count("bridge: gallery saved_list ok") > asked:
                landed = round(now_ms() - start)
            time.sleep(0.005)
        worst.append(stalls(start, now_ms()))
        lists.append(landed if landed is not None else 9999)
        key("alt+v")
        wait_shown(False)
        time.sleep(1.5)
    print(f"saved: Alt+V to the saved list answered {summary(lists)} (goal: 300 drawn)")
    print(f"saved: longest stall of the window's thread after Alt+V {summary(worst)} (goal: under 50)")
elif mode == "written":
    def written():
        for line in open(f"/proc/{pid}/io"):
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    before, start = written(), now_ms()
    worst = []
    for i in range(count):
        at = now_ms()
        copy(f"written copy {stamp} {i} " + "lorem ipsum " * 8)
        time.sleep(0.5)
        worst.append(stalls(at, now_ms()))
    time.sleep(5)
    total = written() - before
    print(f"written: {count} copies 0.5 s apart wrote {total / 1e6:.0f} MB, {total / count / 1e6:.2f} MB a copy "
          f"(goal: at most 5)")
    print(f"written: longest stall of the window's thread after a copy {summary(worst)} (goal: under 50)")
else:
    start = now_ms()
    for i in range(count):
        copy(f"stream copy {stamp} {i}")
        time.sleep(0.25)
    last = now_ms()
    during = stalls(start, last)
    if not os.path.exists(f"/proc/{pid}"):
        sys.exit(f"stream of {count}: the program ended during it")
    idle_at = None
    before, at = cpu_ticks(), now_ms()
    while now_ms() - last < 60000:
        time.sleep(0.25)
        ticks, t = cpu_ticks(), now_ms()
        busy = (ticks - before) / hz * 1000 / (t - at)
        before, at = ticks, t
        if busy < 0.05:
            idle_at = round(t - last)
            break
    print(f"stream of {count}: longest stall during it {during} ms; idle "
          + (f"{idle_at} ms after the last copy" if idle_at is not None else "not within 60 s")
          + " (goal: within 2000)")
