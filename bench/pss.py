#!/usr/bin/env python3
"""pss.py PID: the proportional set size (PSS) of a process and of every process it started,
directly or not (the web engine's web and network processes, their sandbox), one line each as
"NAME PID MB" (the process itself named "main"), then "total MB".
pss.py --peak PID STOP_FILE: samples the same every 200 ms until STOP_FILE exists, then prints the
peak of each process name (the largest single process of that name) and the peak total.
Without --peak, a last line "resident MB" follows when the system shows page frames (root): the
distinct physical pages all those processes have mapped, i.e. what they cost where nothing else
shares their libraries. PSS alone drops whenever other programs on the machine map the same
libraries, so that line is the one to compare between runs on a shared machine."""
import array
import os
import sys
import time


def children_of():
    parents = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("PPid:"):
                        parents.setdefault(int(line.split()[1]), []).append(int(pid))
                        break
        except OSError:
            pass
    return parents


def tree(root):
    parents = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(parents.get(pid, []))
    return out


def pss_mb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


# The web engine's processes by what they do (their names are cut to 15 characters).
ROLES = {"WebKitWebProces": "web", "WebKitNetworkPr": "network", "WebKitGPUProces": "gpu"}


def name(pid, root):
    if pid == root:
        return "main"
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return "?"
    return ROLES.get(comm, comm)


def mapped_ranges(pid):
    """The address ranges of pid's mappings that have pages in memory."""
    ranges, start = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            field = line.split(maxsplit=1)[0]
            if not field.endswith(":"):
                low, high = (int(x, 16) for x in field.split("-"))
                start = (low, high)
            elif field == "Rss:" and int(line.split()[1]) > 0:
                ranges.append(start)
    return ranges


def resident_mb(pids):
    """Distinct physical pages mapped by pids in MB, or None where page frames are hidden."""
    page = os.sysconf("SC_PAGE_SIZE")
    present, frame = 1 << 63, (1 << 55) - 1
    frames = set()
    for pid in pids:
        try:
            ranges = mapped_ranges(pid)
            with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
                for low, high in ranges:
                    # In slices: the engine reserves ranges of gigabytes and touches a few pages.
                    for first in range(low // page, high // page, 1 << 20):
                        count = min(1 << 20, high // page - first)
                        pagemap.seek(first * 8)
                        entries = array.array("Q")
                        entries.frombytes(pagemap.read(count * 8))
                        frames.update(e & frame for e in entries if e & present)
        except OSError:
            pass
    frames.discard(0)
    return len(frames) * page / 2**20 if frames else None


def sample(root):
    rows = []
    for pid in tree(root):
        mb = pss_mb(pid)
        if mb is not None:
            rows.append((name(pid, root), pid, mb))
    return rows


def main():
    if sys.argv[1] == "--peak":
        root, stop = int(sys.argv[2]), sys.argv[3]
        peaks, total = {}, 0.0
        while not os.path.exists(stop):
            rows = sample(root)
            for n, _, mb in rows:
                peaks[n] = max(peaks.get(n, 0.0), mb)
            total = max(total, sum(mb for _, _, mb in rows))
            time.sleep(0.2)
        for n, mb in sorted(peaks.items()):
            print(f"{n} - {mb:.0f}")
        print(f"total {total:.0f}")
        return
    rows = sample(int(sys.argv[1]))
    for n, pid, mb in rows:
        print(f"{n} {pid} {mb:.0f}")
    print(f"total {sum(mb for _, _, mb in rows):.0f}")
    resident = resident_mb([pid for _, pid, _ in rows])
    if resident is not None:
        print(f"resident {resident:.0f}")


main()
