# Tells one case of bench/wheel_opening.sh from the lines wheel_first_look wrote for each build
# (files named CASE.current and CASE.baseline), side by side with their ratio, and against the
# case's goal.
#
#   wheel_opening_figures.py KIND TITLE FILE...
# KIND: start-hidden, start-default, series-quiet, series-busy or gesture.
import os, statistics, sys

kind, title, files = sys.argv[1], sys.argv[2], sys.argv[3:]
NEVER = float("inf")


def number(text):
    return NEVER if text == "never" else float(text)


def read(path):
    """Each hold as a dict: shown, slices (ms from the key) and its steps; or a gesture's."""
    holds = []
    for line in open(path):
        parts = line.strip().split(" | ")
        words = parts[0].split()
        if len(words) < 6:
            continue
        hold = dict(zip(words[2::2], words[3::2]))
        hold = {k: (v if k in ("ran", "look") else number(v)) for k, v in hold.items()}
        hold["steps"] = {}
        for step in parts[1:]:
            name, _, ms = step.rpartition(" +")
            # The first of each: a step told twice in a hold belongs to a later wheel.
            hold["steps"].setdefault(name, float(ms))
        holds.append(hold)
    return holds


builds = {}
for path in files:
    builds[os.path.splitext(path)[1][1:]] = read(path)
names = [b for b in ("current", "baseline") if b in builds]


def median(values):
    values = [v for v in values if v != NEVER]
    return statistics.median(values) if values else NEVER


def shown(value):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    return "never" if value == NEVER else f"{value:.0f}"


rows = []  # (label, {build: value})


def row(label, measure):
    rows.append((label, {b: measure(builds[b]) for b in names}))


def count(holds, test):
    return f"{sum(1 for h in holds if test(h))}/{len(holds)}"


if kind == "gesture":
    row("the choice ran", lambda hs: count(hs, lambda h: h.get("ran") == "yes"))
    row("wheel shown before the keys went up", lambda hs: count(hs, lambda h: h["shown"] <= h["released"]))
    row("keys up after, ms (median)", lambda hs: median(h["released"] for h in hs))
else:
    row("key → shown, median ms", lambda hs: median(h["shown"] for h in hs))
    row("key → slices, median ms", lambda hs: median(h["slices"] for h in hs))
    row("key → slices, max ms", lambda hs: max((h["slices"] for h in hs), default=NEVER))
    row("shown → slices, median ms", lambda hs: median(h["slices"] - h["shown"] for h in hs))
    row("no slices in 10 s, a plate only", lambda hs: count(hs, lambda h: h["slices"] == NEVER and h.get("look") == "plate"))
    if kind.startswith("start"):
        row("slices within 1 s", lambda hs: count(hs, lambda h: h["slices"] <= 1000))
    else:
        row("over 400 ms", lambda hs: count(hs, lambda h: h["slices"] > 400))
        row("over 700 ms", lambda hs: count(hs, lambda h: h["slices"] > 700))
        row("answer → slices, median ms",
            lambda hs: median(h["slices"] - h["steps"]["wheel selection read"] for h in hs
                              if "wheel selection read" in h["steps"]) if any(
                "wheel selection read" in h["steps"] for h in hs) else None)
    steps = []
    for b in names:
        for h in builds[b]:
            for s in h["steps"]:
                if s not in steps:
                    steps.append(s)
    for s in steps:
        row(f"  {s}, median +ms",
            lambda hs, s=s: median(h["steps"][s] for h in hs if s in h["steps"])
            if any(s in h["steps"] for h in hs) else None)


print(f"\n{title}")
header = f"{'':38}" + "".join(f"{b:>10}" for b in names) + ("     ratio" if len(names) == 2 else "")
print(header)
for label, values in rows:
    line = f"{label:38}" + "".join(f"{shown(values[b]):>10}" for b in names)
    if len(names) == 2:
        a, b = values["current"], values["baseline"]
        if isinstance(a, float) and isinstance(b, float) and 0 < b < NEVER and a < NEVER:
            line += f"{a / b:10.2f}"
    print(line)


if kind.startswith("start"):
    for b in names:
        print(f"each start, key → slices ms, {b}: " + " ".join(shown(h["slices"]) for h in builds[b]))


def verdict(build):
    holds = builds[build]
    if not holds:
        return "no figures"
    slices = [h.get("slices", NEVER) for h in holds]
    if kind == "start-default":
        ok = all(s <= 1000 for s in slices)
    elif kind == "start-hidden":
        return None
    elif kind == "series-quiet":
        after = [h["slices"] - h["steps"]["wheel selection read"] for h in holds if "wheel selection read" in h["steps"]]
        ok = (median(slices) <= 150 or (after and median(after) <= 50)) and max(slices) <= 400
    elif kind == "series-busy":
        ok = median(slices) <= 300 and max(slices) <= 700
        if build == "current" and "baseline" in builds:
            ok = ok and median(slices) <= median(h["slices"] for h in builds["baseline"])
    else:
        ok = all(h.get("ran") == "yes" for h in holds) and len(holds) > 0
    return "met" if ok else "missed"


goals = {
    "start-default": "the slices within 1 s of the key's answer in every start",
    "series-quiet": "median ≤ 150 ms from the key to the slices (or ≤ 50 ms after the file manager's answer), none over 400",
    "series-busy": "median ≤ 300 ms, none over 700, never slower than the baseline",
    "gesture": "the choice runs every time",
}
if kind in goals:
    told = ", ".join(f"{b} {verdict(b)}" for b in names)
    print(f"goal: {goals[kind]}: {told}")
