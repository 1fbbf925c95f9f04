# Whether a connection the server may have closed is still open, without reading from it.
import socket


def alive(s):
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
