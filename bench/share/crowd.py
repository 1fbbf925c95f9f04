"""Another host crowding the phone server: from its own loopback address it holds IDLE
connections that never send a byte and SLOW ones that dribble a request head, a byte a second,
opening new ones as the server closes them. Stops by itself after SECONDS.
    crowd.py PORT FROM_ADDRESS IDLE SLOW SECONDS"""
import socket
import sys
import time

from held_socket import alive

port, source, idle, slow, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])


def connect():
    s = socket.socket()
    s.bind((source, 0))
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


idle_socks = [connect() for _ in range(idle)]
slow_socks = [connect() for _ in range(slow)]
head = b"POST /api/send?batch=crowd HTTP/1.1\r\nHost: pc\r\nX-Slow: " + b"a" * 10000
sent = {}
end = time.monotonic() + seconds
while time.monotonic() < end:
    for group in (idle_socks, slow_socks):
        for i, s in enumerate(group):
            if not alive(s):
                sent.pop(s.fileno(), None)
                s.close()
                group[i] = connect()
    for s in slow_socks:
        n = sent.get(s.fileno(), 0)
        try:
            s.send(head[n:n + 1])
            sent[s.fileno()] = n + 1
        except OSError:
            sent[s.fileno()] = 0
    time.sleep(1)
