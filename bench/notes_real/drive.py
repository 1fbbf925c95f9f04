# Drives the real program for notes_real.sh on the private display it sets up.
#   drive.py notes PROGRAM DATA SHOTS   the Notes page over the saved items in DATA (see notes_real.sh)
#   drive.py loading PROGRAM DATA SHOTS Alt+V right after start-up over a large store: a screenshot
#                                       of the gallery's "Loading…" sign
# The program runs with probe.js in its pages (QUILLFERN_BENCH_SCRIPT); each "qf-bench" line of the
# page's console (on the program's standard error) is stamped as it arrives. Clicks and Alt+V are put in with XTest from here, so
# that the time they were put in is known to the millisecond; names and text are typed with
# xdotool at 20 ms a key.
import ctypes, json, os, queue, re, statistics, subprocess, sys, threading, time

mode, program, data, shots = sys.argv[1:5]
runs = int(os.environ.get("RUNS", "10"))
opens = int(os.environ.get("OPENS", "10"))
here = os.path.dirname(os.path.abspath(__file__))
work = os.path.dirname(os.path.dirname(data))  # XDG_DATA_HOME's parent: the run's own folder
heartbeat = os.path.join(work, "heartbeat")
log_path = os.path.join(work, "program.log")


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


# ---- X input ---------------------------------------------------------------------------------

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no display")


def click(x, y):
    """Clicks at screen pixel (x, y); the time the press was put in."""
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)
    time.sleep(0.05)
    at = now_ms()
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)
    return at


def keycode(name):
    return x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))


def chord(*names):
    """Presses the keys together and lets them go; the time the last went down."""
    codes = [keycode(n) for n in names]
    for c in codes[:-1]:
        xtst.XTestFakeKeyEvent(display, c, 1, 0)
    x11.XSync(display, 0)
    at = now_ms()
    xtst.XTestFakeKeyEvent(display, codes[-1], 1, 0)
    for c in reversed(codes):
        xtst.XTestFakeKeyEvent(display, c, 0, 0)
    x11.XFlush(display)
    return at


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def window(title, visible=True):
    found = xdotool("search", "--all", "--pid", str(qf.pid), *(["--onlyvisible"] if visible else []),
                    "--name", f"^{title}$")
    return found[0] if found else None


x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(ctypes.c_ulong)]


def origin(wid):
    """Where the window's top left corner is on the screen (xdotool's geometry counts the frame
    twice under a window manager that reparents)."""
    x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    x11.XTranslateCoordinates(display, int(wid), x11.XDefaultRootWindow(display), 0, 0, ctypes.byref(x),
                              ctypes.byref(y), ctypes.byref(child))
    return x.value, y.value


def until(test, limit_s, what):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit(f"{what}: not within {limit_s} s; the program said:\n" + open(log_path, errors="replace").read()[-3000:])


# ---- the program and what its pages tell ------------------------------------------------------

lines = queue.Queue()
rects = {}


def launch(*args):
    global qf
    probe = os.path.join(here, "probe.js")
    if os.environ.get("BENCH_FLAT"):  # what the blurs cost: the pages without them
        probe = os.path.join(work, "probe-flat.js")
        with open(probe, "w") as f:
            flat = os.environ["BENCH_FLAT"]
            rules = ("* { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; } " if flat != "blobs" else "") + \
                    (".blob { filter: none !important; }" if flat != "glass" else "")
            f.write('addEventListener("DOMContentLoaded", () => { const s = document.createElement("style"); '
                    f's.textContent = "{rules}"; document.head.append(s); }});\n')
            f.write(open(os.path.join(here, "probe.js")).read())
    env = dict(os.environ, QUILLFERN_BENCH_SCRIPT=probe, QUILLFERN_TRACE_BRIDGE="1",
               QUILLFERN_HEARTBEAT=heartbeat)
    # The console's lines come on standard error, among the bridge's; all of it is kept in the log.
    qf = subprocess.Popen([program, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    log = open(log_path, "w")

    def read():
        for raw in qf.stderr:
            at = now_ms()
            text = raw.decode(errors="replace")
            log.write(text)
            log.flush()
            m = re.search(r"qf-bench (\w+) (.*)", text)
            if not m:
                continue
            if m.group(1) == "rects":
                rects.update(json.loads(m.group(2).strip()))
            else:
                lines.put((at, m.group(2).split()))

    threading.Thread(target=read, daemon=True).start()


passed = []  # the lines shown() went past, for a look back


def shown(name, limit_s=60, required=True):
    """The arrival time and the page's own figure of the next "shown NAME" line (None when it
    isn't and may not be)."""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        try:
            at, words = lines.get(timeout=0.5)
        except queue.Empty:
            continue
        passed.append((at, words))
        del passed[:-1000]
        if words[0] == name:
            return at, float(words[1])
    if not required:
        return None
    shot(f"not-shown-{name}.png")
    raise SystemExit(f"{name} never shown; the program said:\n" + open(log_path, errors="replace").read()[-3000:])


def drain():
    while not lines.empty():
        lines.get_nowait()


def stalls(since, till):
    worst, over = 0, 0
    try:
        for line in open(heartbeat):
            end, gap = map(int, line.split())
            if end - gap < till and end > since:
                worst = max(worst, gap)
                over += gap > 50
    except FileNotFoundError:
        pass
    return worst, over


def summary(values):
    values = sorted(values)
    return f"median {statistics.median(values):.0f} ms, max {values[-1]:.0f} ms"


# Copies kept 1 s apart (with "Save every copy" on, each a new saved note), through xclip.
copying = threading.Event()
copies = [0]


def copier():
    while not copying.is_set():
        started = time.monotonic()
        copies[0] += 1
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(f"copied at {time.time():.3f} number {copies[0]}".encode())
        p.stdin.close()
        copying.wait(max(0.0, 1 - (time.monotonic() - started)))


def shot(name):
    path = os.path.join(shots, name)
    subprocess.run(["import", "-window", "root", path], check=True)
    return path


def report(line):
    print(line, flush=True)


if mode == "notes":
    launch()
    main = until(lambda: window("Quillfern"), 120, "the main window")
    shown("page", 120)
    until(lambda: "tab" in rects, 60, "the main page's controls")
    ox, oy = origin(main)
    at = lambda p: (ox + p[0], oy + p[1])
    # Once the store is read; then the Notes tab, from Home, each time to its first entries.
    until(lambda: "bridge: main saved_notes ok" in open(log_path, errors="replace").read(), 120, "the saved notes")
    if os.environ.get("BENCH_COPIES", "1") != "0":
        threading.Thread(target=copier, daemon=True).start()
    time.sleep(2)
    began = now_ms()
    tabs, tabs_page = [], []
    for i in range(runs):
        drain()
        t = click(*at(rects["tab"]))
        arrived, page = shown("notes-list")
        tabs.append(arrived - t)
        tabs_page.append(page)
        time.sleep(0.5)
        if i < runs - 1:
            click(*at(rects["home"]))
            time.sleep(0.7)
    report(f"Notes tab to its first entries: {summary(tabs)} (the page's own: {summary(tabs_page)}); "
               f"stall {stalls(began, now_ms())[0]} ms")
    time.sleep(1)
    clicks, clicks_page, news, news_page = [], [], [], []
    began = now_ms()
    for i in range(runs):
        entries = rects["entries"]
        entry = entries[i % len(entries)]
        drain()
        t = click(*at(entry["at"]))
        arrived, page = shown("fields")
        clicks.append(arrived - t)
        clicks_page.append(page)
        time.sleep(0.3)
        drain()
        t = click(*at(rects["add"]))
        arrived, page = shown("cleared")
        news.append(arrived - t)
        news_page.append(page)
        time.sleep(0.3)
    worst, over = stalls(began, now_ms())
    report(f"click on a note to its fields filled: {summary(clicks)} (the page's own: {summary(clicks_page)})")
    report(f"+ New note to the fields cleared: {summary(news)} (the page's own: {summary(news_page)})")
    report(f"  longest stall of the window's thread meanwhile {worst} ms, {over} over 50 ms")

    # Notes typed at 20 ms a key, the text field clicked 0.3 s after the name's last key, as a
    # quick typist would, and saved with Ctrl+S; and how long after a field's last key it showed
    # whole in it.
    stamp = str(int(time.time()))[-5:]
    typed, lags, saves = [], [], []
    began = now_ms()

    def type_into(value):
        subprocess.run(["xdotool", "type", "--delay", "20", value], check=True)
        return now_ms()

    for i in range(runs):
        name, text = f"Typed {stamp} note {i}", f"Line one of {i}, typed at twenty ms a key; with (marks) & more."
        drain()
        click(*at(rects["add"]))
        shown("cleared")
        del passed[:]
        name_done = type_into(name)
        time.sleep(0.3)
        click(*at(rects["text"]))
        time.sleep(0.1)
        text_done = type_into(text)
        t = chord("Control_L", "s")
        arrived, _ = shown("saved", 120)
        saves.append(arrived - t)
        typed.append((name, text))
        for field, value, done in (("sn-name", name, name_done), ("sn-text", text, text_done)):
            whole = [at for at, words in passed if words[0] == f"{field}={len(value)}"]
            if whole:
                lags.append(whole[0] - done)
    worst, over = stalls(began, now_ms())

    def stored():
        try:
            items = json.load(open(os.path.join(data, "snippets.json")))
        except (OSError, ValueError):
            return None
        mine = {s["name"]: s["text"] for s in items if s.get("name", "").startswith(f"Typed {stamp} ")}
        return mine if len(mine) >= runs else None

    try:
        mine = until(stored, 30, "the typed notes in the store")
    except SystemExit:
        mine = stored() or {}
    exact = sum(1 for n, t in typed if mine.get(n) == t)
    report(f"typed at 20 ms a key: {exact} of {runs} stored exactly (goal {runs} of {runs}); "
               f"Ctrl+S to \"Saved ✓\" {summary(saves)}; longest stall {worst} ms, {over} over 50 ms")
    report(f"  a field's last key typed to its frame showing the whole value: "
           + (summary(lags) if lags else "never") + f" ({len(lags)} of {2 * runs} fields shown whole)")
    if exact < runs:
        try:
            items = json.load(open(os.path.join(data, "snippets.json")))
        except (OSError, ValueError) as e:
            items = []
            report(f"  the store can't be read: {e}")
        near = [(s.get("name"), s.get("text")) for s in items if "typed at twenty" in s.get("text", "")
                or s.get("name", "").startswith("Typed")]
        report(f"  typed: {typed}\n  stored: {near[:20]}")

    # A note open, for the eye.
    entry = rects["entries"][1]
    drain()
    click(*at(entry["at"]))
    shown("fields")
    time.sleep(0.5)
    report(f"screenshot: {shot('notes-30000-note-open.png')} (note {entry['name']!r})")

    # Alt+V: the gallery over the Notes page, then with the main window closed.
    def galleries(n):
        times, pages = [], []
        began = now_ms()
        for i in range(n + 1):
            drain()
            t = chord("Alt_L", "v")
            arrived, page = shown("lists")
            if i:  # the first opening wakes the page: not counted
                times.append(arrived - t)
                pages.append(page)
            time.sleep(1.5)
            chord("Alt_L", "v")
            until(lambda: not window("Quillfern gallery"), 20, "the gallery hidden")
            time.sleep(1)
        return times, pages, stalls(began, now_ms())

    with_notes, with_notes_page, (worst_open, over_open) = galleries(opens)
    main = window("Quillfern")
    if not main:
        report(f"the main window is no longer shown after the gallery: {shot('main-gone.png')}")
        main = window("Quillfern", visible=False)
    xdotool("windowactivate", "--sync", main)
    time.sleep(0.3)
    chord("Alt_L", "F4")
    until(lambda: not window("Quillfern"), 20, "the main window closed")
    time.sleep(2)
    closed, closed_page, (worst_closed, over_closed) = galleries(opens)
    report(f"Alt+V to the gallery's lists drawn, Notes open: {summary(with_notes)} "
               f"(the page's own, from gallery-open: {summary(with_notes_page)}); longest stall {worst_open} ms")
    report(f"Alt+V to the gallery's lists drawn, main window closed: {summary(closed)} "
               f"(the page's own: {summary(closed_page)}); longest stall {worst_closed} ms")
    report(f"  ratio of medians {statistics.median(with_notes) / statistics.median(closed):.2f} (goal at most 1.5)")
    copying.set()
    worst, over = stalls(0, now_ms())
    report(f"{copies[0]} copies kept 1 s apart meanwhile; the window's thread over the whole run: "
               f"longest stall {worst} ms, {over} stalls over 50 ms; load {load()}")
elif mode == "saves":
    # NOTES notes, each typed into a new note at 20 ms a key and saved with a click on Save 0.3 s
    # after its last key; the time from that click to the frame that shows "Saved ✓", each note
    # read back from the store, and the longest stall of the window's thread through the saves.
    # The figures go to RESULT (JSON) as well, for the script to set two runs side by side.
    notes = int(os.environ.get("NOTES", "30"))
    launch()
    # A year's store comes in slowly beside the busy loops.
    main = until(lambda: window("Quillfern"), 600, "the main window")
    shown("page", 600)
    until(lambda: "tab" in rects, 120, "the main page's controls")
    ox, oy = origin(main)
    at = lambda p: (ox + p[0], oy + p[1])
    until(lambda: "bridge: main saved_notes ok" in open(log_path, errors="replace").read(), 600, "the saved notes")
    if os.environ.get("BENCH_COPIES", "1") != "0":
        threading.Thread(target=copier, daemon=True).start()
    time.sleep(2)
    drain()
    click(*at(rects["tab"]))
    shown("notes-list")
    # Where the page's controls are once it is shown (a hidden page's are all at 0, 0).
    until(lambda: rects.get("add") and rects["add"][1] > 0 and rects.get("save") and rects["save"][1] > 0, 120,
          "the Notes page's controls")
    time.sleep(1)
    stamp = str(int(time.time()))[-5:]
    typed, saves, saves_page, save_stalls = [], [], [], []
    began = now_ms()
    for i in range(notes):
        name, text = f"Saved {stamp} note {i}", f"Line one of {i}, typed at twenty ms a key; with (marks) & more."
        drain()
        click(*at(rects["add"]))
        # Keys of the note before that the page hasn't taken yet keep coming in: go on all the same.
        shown("cleared", 30, required=False)
        subprocess.run(["xdotool", "type", "--delay", "20", name], check=True)
        time.sleep(0.3)
        click(*at(rects["text"]))
        time.sleep(0.1)
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        time.sleep(0.3)
        drain()
        t = click(*at(rects["save"]))
        typed.append((name, text))
        # A text that went elsewhere leaves the field blank, and Save refuses it.
        got = shown("saved", 60, required=False)
        if got:
            saves.append(got[0] - t)
            saves_page.append(got[1])
            save_stalls.append(stalls(t, got[0])[0])
    worst, over = stalls(began, now_ms())

    def stored():
        try:
            items = json.load(open(os.path.join(data, "snippets.json")))
        except (OSError, ValueError):
            return {}
        return {s["name"]: s["text"] for s in items if s.get("name", "").startswith(f"Saved {stamp} ")}

    # Read back once every note is there, or as they are after 30 s.
    try:
        until(lambda: len(stored()) >= notes, 30, "the saved notes in the store")
    except SystemExit:
        pass
    mine = stored()
    exact = sum(1 for n, t in typed if mine.get(n) == t)
    copying.set()
    if not saves:
        raise SystemExit("no Save showed \"Saved ✓\"")
    report(f"  Save clicked to \"Saved ✓\": {summary(saves)} ({len(saves)} of {notes} saves; the page's own, from the click's event: {summary(saves_page)}); {exact} of {notes} notes stored exactly; "
           f"longest stall of the window's thread from a click on Save to \"Saved ✓\" {max(save_stalls)} ms, "
           f"through the typing and saving {worst} ms ({over} over 50 ms); {copies[0]} copies kept meanwhile; load {load()}")
    if exact < notes:
        near = sorted((n, t, mine.get(n)) for n, t in typed if mine.get(n) != t)
        report(f"  not stored as typed (name, typed, stored): {near[:10]}")
    with open(os.environ["RESULT"], "w") as f:
        json.dump({"saves": saves, "exact": exact, "notes": notes, "save_stall": max(save_stalls), "stall": worst}, f)
elif mode == "loading":
    launch("--hidden")
    # As soon as the gallery can be asked for: its window exists and the key is taken.
    until(lambda: window("Quillfern gallery", visible=False), 60, "the gallery window")
    for attempt in range(40):
        t = chord("Alt_L", "v")
        sign = shown("loading", 2, required=False)
        if sign:
            path = shot("gallery-loading.png")
            report(f"screenshot: {path} (the \"Loading…\" sign {sign[0] - t:.0f} ms after Alt+V, "
                       f"taken {now_ms() - sign[0]:.0f} ms after it showed)")
            break
        if window("Quillfern gallery"):
            chord("Alt_L", "v")
        time.sleep(0.2)
    else:
        report("the gallery never showed \"Loading…\": the store was read before it was shown")
    time.sleep(5)
    report(f"and once read: {shot('gallery-loaded.png')}")

qf.terminate()
try:
    qf.wait(10)
except subprocess.TimeoutExpired:
    qf.kill()
