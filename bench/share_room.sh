#!/usr/bin/env bash
# Uploads from other PCs on a 2 GiB disk: addresses each send one file, of 490, 325, 170 and 38
# MiB, into the phone server on 127.0.0.1, with the download folder on a 2 GiB tmpfs mounted in a
# mount namespace of the script's own (needs root, or a user namespace that may mount). Each
# upload must either be stored whole or be refused before its first megabyte reaches the disk;
# none is cut part way. RUNS rounds one after another (each starting once the last is stored),
# then RUNS rounds overlapping (each starting half a second after the last); the batches stay
# waiting within a round and are cleared between rounds.
#   bench/share_room.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
if [ -z "${QUILLFERN_ROOM_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env QUILLFERN_ROOM_NAMESPACE=1 "$0" "$@"
fi
source bench/share/tmpfs_downloads.sh
serve_on_tmpfs 2g quillfern-room

python3 - "$port" "$share_data/Downloads" "$work/out" "$runs" 3>&3 <<'PY'
import http.client, os, sys, threading, time
port, downloads, out, runs = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
staging = os.path.join(downloads, ".quillfern-incoming")
MiB = 1 << 20
SIZES = [490, 325, 170, 38]

def clear():
    before = open(out).read().count("cleared\n")
    os.write(3, b"clear\n")
    while open(out).read().count("cleared\n") == before: time.sleep(0.05)

def upload(source, batch, size, result):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300, source_address=(source, 0))
    chunk = b"\0" * MiB
    try:
        c.putrequest("POST", f"/api/send?batch={batch}&total=1&name=f.bin")
        c.putheader("x-brambold-pc", f"PC {source}")
        c.putheader("Content-Length", str(size))
        c.endheaders()
        try:
            for _ in range(size // MiB): c.send(chunk)
        except OSError:
            pass  # refused: its answer is waiting
        r = c.getresponse()
        result.update(status=r.status, body=r.read().decode(errors="replace"))
    except OSError as e:
        result.update(status=0, body=str(e))
    finally:
        c.close()

def watch(largest, stop):
    # The most of each batch's file that reached the disk.
    while not stop.is_set():
        try:
            for batch in os.listdir(staging):
                for name in os.listdir(os.path.join(staging, batch)):
                    try: size = os.path.getsize(os.path.join(staging, batch, name))
                    except OSError: continue
                    largest[batch] = max(largest.get(batch, 0), size)
        except OSError:
            pass
        time.sleep(0.01)

def round_of(n, overlapping):
    largest, stop = {}, threading.Event()
    watcher = threading.Thread(target=watch, args=(largest, stop)); watcher.start()
    results, threads = [], []
    t0 = time.time()
    for i, mib in enumerate(SIZES):
        result = {}
        results.append((f"r{n}x{i}", mib, result))
        t = threading.Thread(target=upload, args=(f"127.0.{30 + n}.{i + 1}", f"r{n}x{i}", mib * MiB, result))
        t.start(); threads.append(t)
        if overlapping: time.sleep(0.5)
        else: t.join()
    for t in threads: t.join()
    stop.set(); watcher.join()
    seconds = time.time() - t0
    faults, words = [], []
    for batch, mib, r in results:
        stored = largest.get(batch, 0)
        if r["status"] == 200:
            words.append(f"{mib}:stored")
        else:
            words.append(f"{mib}:{r['status']} after {stored / MiB:.1f} MiB on disk ({r['body']})")
            if stored >= MiB: faults.append(f"{mib} MiB cut after {stored / MiB:.1f} MiB")
    clear()
    print(f"  round {n + 1} ({seconds:.1f} s): " + "; ".join(words), flush=True)
    return faults

for overlapping in (False, True):
    print("one after another, each once the last is stored:" if not overlapping
          else "overlapping, each half a second after the last:", flush=True)
    cut = 0
    for n in range(runs):
        faults = round_of(n + (runs if overlapping else 0), overlapping)
        for f in faults: print("    CUT PART WAY:", f)
        cut += bool(faults)
    print(f"  rounds with an upload cut part way: {cut} of {runs} (goal: 0)", flush=True)
PY
