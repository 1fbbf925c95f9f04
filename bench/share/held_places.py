"""Strangers holding what they may of the phone server on 127.0.0.1:PORT, each from loopback
addresses of its own, until SECONDS have passed. Prints one line of what they hold to standard
error every second (the last line is the latest).
  readers:  ADDRESSES addresses (127.0.50.1 on) with 64 connections each, each asking for the
            phone page 1000 times at once with a 64 KB receive buffer and reading 48 KB every
            30 s (about 1 MB/s in all); a connection the server ends is opened again.
  announce: ADDRESSES addresses (127.0.51.1 on) each starting a batch with the longest
            "Content-Length" it is let send (found by halving), then sending 2 KB a second.
  bound:    ADDRESSES addresses (127.0.52.1 on, 250 a net) each holding what it may: 6 batches
            of a byte waiting (total=2) and 2 chunked uploads at 1.2 KB/s (opened again when cut).
    held_places.py readers|announce|bound PORT ADDRESSES SECONDS"""
import resource
import socket
import sys
import time

from held_socket import alive

mode, port, addresses, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
PC = b"x-brambold-pc: Mallory\r\n"


def opened(source, data, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((source, 0))
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(data)
    except OSError:
        pass
    s.setblocking(False)
    return s


def answered(s, wait):
    """The status of an answer that comes within `wait`, or None."""
    s.settimeout(wait)
    try:
        got = s.recv(64)
    except socket.timeout:
        return None
    except OSError:
        return 0
    finally:
        s.setblocking(False)
    return int(got[9:12]) if got.startswith(b"HTTP/1.1 ") else 0


def upload_head(batch, length=None):
    framing = f"Content-Length: {length}" if length is not None else "Transfer-Encoding: chunked"
    return (f"POST /api/send?batch={batch}&total=2&name=v.bin HTTP/1.1\r\nHost: pc\r\n".encode() + PC +
            f"{framing}\r\n\r\n".encode())


end = time.monotonic() + seconds
if mode == "readers":
    pages = (b"GET / HTTP/1.1\r\nHost: pc\r\n" + PC + b"\r\n") * 1000
    sources = [f"127.0.50.{a + 1}" for a in range(addresses)]
    held = [[opened(src, pages, 65536) for _ in range(64)] for src in sources]
    reopened = 0
    next_read = time.monotonic() + 30
    while time.monotonic() < end:
        read = time.monotonic() >= next_read
        if read:
            next_read += 30
        count = 0
        for src, group in zip(sources, held):
            for i, s in enumerate(group):
                if not alive(s):
                    s.close()
                    group[i] = opened(src, pages, 65536)
                    reopened += 1
                    continue
                count += 1
                if read:
                    try:
                        s.recv(48 * 1024)
                    except OSError:
                        pass
        print(f"open {count}, reopened {reopened}", file=sys.stderr, flush=True)
        time.sleep(1)
elif mode == "announce":
    held = []
    for a in range(addresses):
        source = f"127.0.51.{a + 1}"
        low, high, best = 1 << 20, 1 << 40, None  # the longest taken lies in [low, high)
        for probe in range(60):
            if high - low <= (1 << 20):
                break
            length = (low + high) // 2
            s = opened(source, upload_head(f"a{a}p{probe}", length) + b"v" * 1024)
            if answered(s, 1.5) is None:
                low = length
                if best:
                    best[1].close()
                best = (length, s)
            else:
                high = length
                s.close()
        if best:
            held.append(best)
            print(f"{source} holds an upload announcing {best[0] / 1e9:.1f} GB", file=sys.stderr, flush=True)
    while time.monotonic() < end:
        for _, s in held:
            try:
                s.send(b"v" * 2048)
            except OSError:
                pass
        print(f"announcing {sum(length for length, s in held if alive(s)) / 1e9:.1f} GB from {len(held)} "
              "addresses", file=sys.stderr, flush=True)
        time.sleep(1)
elif mode == "bound":
    sources = [f"127.0.{52 + a // 250}.{1 + a % 250}" for a in range(addresses)]
    waiting = 0
    for a, source in enumerate(sources):
        for i in range(6):
            s = opened(source, f"POST /api/text?batch=w{a}x{i}&total=1 HTTP/1.1\r\nHost: pc\r\n".encode() + PC +
                       b"Content-Length: 1\r\nConnection: close\r\n\r\nx")
            waiting += answered(s, 10) == 200
            s.close()
    uploads = [[source, opened(source, upload_head(f"u{a}x{i}")), 0] for a, source in enumerate(sources)
               for i in range(2)]
    cut = 0
    while time.monotonic() < end:
        count = 0
        for u in uploads:
            if not alive(u[1]):
                u[1].close()
                u[2] += 1
                cut += 1
                u[1] = opened(u[0], upload_head(f"u{u[0]}r{u[2]}"))
                continue
            count += 1
            try:
                u[1].send(b"4b0\r\n" + b"v" * 1200 + b"\r\n")
            except OSError:
                pass
        print(f"{waiting} batches waiting, {count} uploads open, {cut} cut", file=sys.stderr, flush=True)
        time.sleep(1)
