"""A host with many addresses holding the phone server's places: from ADDRESSES loopback
addresses (127.0.4.1 on) it keeps PER_ADDRESS connections each, every one sending a pairing
head with "Content-Length: 4000" and then one body byte every GAP seconds, and opens a new one
whenever the server closes one. Prints how many it holds once a second to standard error, and
stops by itself after SECONDS.
    slow_bodies.py PORT ADDRESSES PER_ADDRESS GAP SECONDS"""
import socket
import sys
import time

from held_socket import alive

port, addresses, per_address, gap, seconds = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                              float(sys.argv[4]), float(sys.argv[5]))
head = b"POST /api/pair HTTP/1.1\r\nHost: pc\r\nContent-Length: 4000\r\n\r\n"


def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(head)
    except OSError:
        pass
    s.setblocking(False)
    return s


sources = [f"127.0.4.{a + 1}" for a in range(addresses)]
held = [[connect(src) for _ in range(per_address)] for src in sources]
end = time.monotonic() + seconds
next_byte = time.monotonic() + gap
while time.monotonic() < end:
    now = time.monotonic()
    byte = now >= next_byte
    if byte:
        next_byte = now + gap
    open_count = 0
    for src, group in zip(sources, held):
        for i, s in enumerate(group):
            if not alive(s):
                s.close()
                group[i] = connect(src)
                continue
            open_count += 1
            if byte:
                try:
                    s.send(b"x")
                except OSError:
                    pass
    print(f"held {open_count}", file=sys.stderr, flush=True)
    time.sleep(0.2)
for group in held:
    for s in group:
        s.close()
