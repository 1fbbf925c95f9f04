"""Chunked uploads of another PC ("x-brambold-pc") at a steady pace, PER_ADDRESS from each of
ADDRESSES loopback addresses (127.0.FIRST.1 on), one batch per address, RATE body bytes a second
each.
  hold:   the bodies never end; each cut one is reopened at once. Prints "held N, cut M" once a
          second to standard error, and stops after SECONDS.
  honest: each body ends after SECONDS; prints the answers it got, as {status: count} (0 for
          a connection closed without an answer; an error's sentence follows its status).
    paced_uploads.py hold|honest PORT ADDRESSES PER_ADDRESS RATE SECONDS FIRST"""
import collections
import errno
import resource
import socket
import sys
import time

mode, port, addresses, per_address, rate, seconds, first = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                                           int(sys.argv[4]), float(sys.argv[5]),
                                                           float(sys.argv[6]), int(sys.argv[7]))
TICK = 0.1
# Thousands of uploads each hold a descriptor.
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)


class Upload:
    opened = 0

    def __init__(self, source, batch):
        Upload.opened += 1
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.setblocking(False)
        try:
            self.sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        target = f"/api/send?batch={batch}&total=500&name=c{Upload.opened}.bin"
        self.pending = (f"POST {target} HTTP/1.1\r\nHost: pc\r\nx-brambold-pc: Paced\r\n"
                        f"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
        self.start = time.monotonic()
        self.sent = 0
        self.answer = b""
        self.closed = False
        self.finished = False

    def pump(self, now, finish):
        """Sends what is due; False once the server answered or closed."""
        if not self.finished:
            due = int(rate * (now - self.start)) - self.sent
            if due > 0:
                self.pending += f"{due:x}\r\n".encode() + b"u" * due + b"\r\n"
                self.sent += due
            if finish:
                self.pending += b"0\r\n\r\n"
                self.finished = True
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    self.closed = True
                    return False
                self.answer += data
        except BlockingIOError:
            pass
        except OSError:
            self.closed = True
            return False
        if self.answer.startswith(b"HTTP/1.1 ") and b"\r\n\r\n" in self.answer and not self.finished:
            return False
        try:
            while self.pending:
                n = self.sock.send(self.pending)
                self.pending = self.pending[n:]
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.ENOTCONN, errno.EINPROGRESS):
                self.closed = True
                return False
        return True

    def status(self):
        return int(self.answer[9:12]) if self.answer.startswith(b"HTTP/1.1 ") else 0

    def summary(self):
        """The status, with the sentence of an error."""
        status = self.status()
        if status in (0, 200):
            return status
        sentence = self.answer.partition(b"\r\n\r\n")[2].decode(errors="replace")
        return f"{status} {sentence}"


sources = [f"127.0.{first}.{a + 1}" for a in range(addresses)]
uploads = [[Upload(src, f"p{first}x{a}") for _ in range(per_address)] for a, src in enumerate(sources)]
end = time.monotonic() + seconds
cut = 0
next_report = time.monotonic() + 1
if mode == "hold":
    while time.monotonic() < end:
        now = time.monotonic()
        for a, group in enumerate(uploads):
            for i, u in enumerate(group):
                if not u.pump(now, False):
                    cut += 1
                    u.sock.close()
                    group[i] = Upload(sources[a], f"p{first}x{a}")
        if now >= next_report:
            next_report = now + 1
            print(f"held {sum(len(g) for g in uploads)}, cut {cut}", file=sys.stderr, flush=True)
        time.sleep(TICK)
    for group in uploads:
        for u in group:
            u.sock.close()
else:
    answers = collections.Counter()
    live = [u for group in uploads for u in group]
    finish_at = end
    while live and time.monotonic() < end + 30:
        now = time.monotonic()
        still = []
        for u in live:
            going = u.pump(now, now >= finish_at and not u.finished)
            done = u.finished and u.status() and b"\r\n\r\n" in u.answer
            if not going or u.closed or done:
                answers[u.summary()] += 1
                u.sock.close()
            else:
                still.append(u)
        live = still
        time.sleep(TICK)
    answers[0] += len(live)
    print(dict(answers))
