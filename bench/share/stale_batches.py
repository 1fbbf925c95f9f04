"""Batches of another PC that never finish: from ADDRESSES loopback addresses (127.0.FIRST.1 on),
PER_ADDRESS batches each, announced with total=500, each given a 1-byte item at once and one
more every GAP seconds; a batch that was taken from it is opened again at its next turn. Prints
the answers so far once a round to standard error, as {status: count}, and stops after SECONDS.
    stale_batches.py PORT ADDRESSES PER_ADDRESS GAP SECONDS FIRST"""
import collections
import http.client
import sys
import time

port, addresses, per_address, gap, seconds, first = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                                     float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))


def item(source, batch, n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        c.request("POST", f"/api/send?batch={batch}&total=500&name=i{n}.bin", body=b"x",
                  headers={"x-brambold-pc": "Stale"})
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        return 0
    finally:
        c.close()


answers = collections.Counter()
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    round_start = time.monotonic()
    n += 1
    for a in range(addresses):
        for b in range(per_address):
            answers[item(f"127.0.{first}.{a + 1}", f"s{first}x{a}x{b}", n)] += 1
    print(dict(answers), file=sys.stderr, flush=True)
    time.sleep(max(0.0, gap - (time.monotonic() - round_start)))
