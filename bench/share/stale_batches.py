"""Batches of another PC that never finish: from ADDRESSES loopback addresses (127.0.FIRST.1 on),
PER_ADDRESS batches each, announced with total=500, each given a 1-byte item at once and one
more every GAP seconds; a batch that was taken from it (whose items are refused from then on)
is opened again under a new id at its next turn. Prints
the answers so far once a round to standard error, as {status: count}, and stops after SECONDS.
Items are ITEM_BYTES long (1 unless given); with TOTAL (500 unless given) 1, each batch is
complete with its first item and waits, and is sent again only once it was taken.
    stale_batches.py PORT ADDRESSES PER_ADDRESS GAP SECONDS FIRST [ITEM_BYTES [TOTAL]]"""
import collections
import http.client
import json
import sys
import time

port, addresses, per_address, gap, seconds, first = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                                     float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
item_bytes = int(sys.argv[7]) if len(sys.argv) > 7 else 1
total = int(sys.argv[8]) if len(sys.argv) > 8 else 500
body = b"x" * item_bytes


def item(source, batch, n):
    """The answer's status, and whether it says this PC ended the batch."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        c.request("POST", f"/api/send?batch={batch}&total={total}&name=i{n}.bin", body=body,
                  headers={"x-brambold-pc": "Stale"})
        r = c.getresponse()
        sentence = r.read()
        return r.status, r.status in (408, 503) and sentence.startswith(b"This ")
    except OSError:
        return 0, False
    finally:
        c.close()


def status_of(source, batch):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        c.request("GET", f"/api/batch?id={batch}", headers={"x-brambold-pc": "Stale"})
        r = c.getresponse()
        return json.loads(r.read()).get("status")
    except (OSError, ValueError):
        return None
    finally:
        c.close()


last = {}
generation = collections.Counter()  # of each batch, bumped when this PC ended it
answers = collections.Counter()
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    round_start = time.monotonic()
    n += 1
    for a in range(addresses):
        for b in range(per_address):
            # A complete batch is sent once; after that, under a new id, only when it was taken.
            batch = f"s{first}x{a}x{b}" + (f"r{n}" if total == 1 else f"g{generation[(a, b)]}")
            if total == 1 and n > 1 and status_of(f"127.0.{first}.{a + 1}", last[(a, b)]) in ("waiting", "uploading"):
                continue
            last[(a, b)] = batch
            status, ended = item(f"127.0.{first}.{a + 1}", batch, n)
            answers[status] += 1
            generation[(a, b)] += ended
    print(dict(answers), file=sys.stderr, flush=True)
    time.sleep(max(0.0, gap - (time.monotonic() - round_start)))
