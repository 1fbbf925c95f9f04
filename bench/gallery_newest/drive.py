# Drives one running program on the private display: Alt+V after a colour was copied BEFORE
# seconds earlier, and the time until the gallery's first Recent card shows that colour's
# swatch, read from the screen (ffmpeg's x11grab, 100 frames a second, over a band of the
# screen where the first card stands); and the longest gap of the window's loop from the key
# until then (the heartbeat file: one "<monotonic ms> <gap ms>" line per gap over 20 ms).
#   drive.py PID HEARTBEAT RUNS BEFORE
# Prints one line per run: "shown_ms gap_ms", or "never gap_ms" after 30 s.
import os, subprocess, sys, time

pid, heartbeat, runs, before = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
BAND_W, BAND_H = 210, 420  # the first card of the strip, wherever the slide has the window


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


def gap(since, until):
    worst = 0
    try:
        for line in open(heartbeat):
            end, g = map(int, line.split())
            if end - g < until and end > since:
                worst = max(worst, g)
    except FileNotFoundError:
        pass
    return worst


def key(name):
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=False)


def gallery():
    found = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--onlyvisible", "--name",
                            "^Quillfern gallery$"], capture_output=True, text=True)
    return found.stdout.split()[0] if found.stdout.split() else None


def wait_shown(shown, limit_ms=10000):
    start = now_ms()
    while (gallery() is not None) != shown and now_ms() - start < limit_ms:
        time.sleep(0.02)
    return gallery()


def place_of(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Position:" in line:
            x, y = line.split("Position:")[1].split()[0].split(",")
            return int(x), int(y)
    return 0, 0


def copy(text):
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(text.encode())
    p.stdin.close()


def idle(limit_s=120):
    # Less than 5 % of a core over half a second.
    hz = os.sysconf("SC_CLK_TCK")
    ticks = lambda: sum(int(x) for x in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
    end = time.time() + limit_s
    while time.time() < end:
        a = ticks()
        time.sleep(0.5)
        if (ticks() - a) / hz < 0.025:
            return True
    return False


# The first opening: the Recent tab chosen with the mouse (it stays for later openings), where
# the strip stands on the screen learnt, and the gallery hidden again.
key("alt+v")
window = wait_shown(True)
if not window:
    sys.exit("the gallery didn't show")
time.sleep(1)
x, y = place_of(window)
subprocess.run(["xdotool", "mousemove", str(x + 161), str(y + 26), "click", "1"], check=False)
time.sleep(1)
key("Escape")
wait_shown(False)
idle()
display = os.environ["DISPLAY"]
for run in range(runs):
    r, g, b = 255, 16 + 23 * run % 200, 255 - 7 * run
    colour = bytes([r, g, b])
    copy(f"#{r:02x}{g:02x}{b:02x}")
    time.sleep(before)
    grab = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                             "-framerate", "100", "-video_size", f"{BAND_W}x{BAND_H}", "-i", f"{display}+{x},0",
                             "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE)
    frame = BAND_W * BAND_H * 3
    grab.stdout.read(frame)  # grabbing has begun
    start = now_ms()
    key("alt+v")
    shown = None
    while now_ms() - start < 30000:
        data = grab.stdout.read(frame)
        if len(data) < frame:
            break
        at = data.find(colour * 4)
        # Four pixels in a row on one line of the band, in the first card's place.
        if at >= 0 and at % 3 == 0:
            shown = now_ms() - start
            break
    grab.kill()
    grab.wait()
    if shown is None:
        print(f"run {run}: the gallery {'shown' if gallery() else 'hidden'} after 30 s", file=sys.stderr)
    # BENCH_SNAP=<file.ppm>: the last frame looked at, to see what the band showed.
    if os.environ.get("BENCH_SNAP") and len(data) == frame:
        with open(os.environ["BENCH_SNAP"], "wb") as f:
            f.write(b"P6 %d %d 255\n" % (BAND_W, BAND_H) + data)
    end = now_ms()
    time.sleep(0.2)  # the heartbeat writes a gap once it ends
    print(f"{round(shown) if shown is not None else 'never'} {gap(start, end)}", flush=True)
    key("Escape")
    wait_shown(False)
    idle(30)
