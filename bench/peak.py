#!/usr/bin/env python3
"""peak.py COMMAND...: runs COMMAND in a session of its own and prints "WALL_SECONDS PEAK_MB",
the wall time and the peak of the summed proportional set size (PSS) of every process in that
session, sampled every 20 ms. PSS shares each library page among the processes that map it, so
many small processes are not charged many times for the same code."""
import os
import subprocess
import sys
import time


def session_pss_kb(sid):
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.getsid(int(pid)) != sid:
                continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except (OSError, ProcessLookupError):
            pass
    return total


def main():
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], start_new_session=True, stdout=subprocess.DEVNULL)
    peak = 0
    while child.poll() is None:
        peak = max(peak, session_pss_kb(child.pid))
        time.sleep(0.02)
    wall = time.monotonic() - start
    if child.returncode != 0:
        print(f"command failed ({child.returncode}): {' '.join(sys.argv[1:])}", file=sys.stderr)
        sys.exit(1)
    print(f"{wall:.2f} {peak / 1024:.0f}")


main()
