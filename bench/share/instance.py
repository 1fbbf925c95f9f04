"""A copy of the program for the sharing benchmarks: the page harness (the real dispatcher and
sharing, on the headless platform) in a network namespace of its own, with its own home and
data, reached the way its pages reach it: commands to its bridge, and its event stream, which
tells when its state changed. Needs root (the namespaces are made by the caller).
    Instance(harness, ns, folder, name, broadcast, phone_token=None)"""
import ctypes
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNET = 0x40000000


def stop_process(p):
    """Ends a process it started: asked first, killed if it hasn't ended within 30 s."""
    p.terminate()
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def connect_in(ns, port, timeout=120, host="127.0.0.1", source=None):
    """A socket connected to HOST:PORT (from SOURCE when given) inside namespace NS: made on a
    thread that enters it (setns moves only the calling thread); the socket stays in that
    namespace wherever it is used."""
    out = {}

    def enter():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), f"couldn't enter {ns}")
            finally:
                os.close(fd)
            out["sock"] = socket.create_connection((host, port), timeout=timeout,
                                                   source_address=(source, 0) if source else None)
        except OSError as e:
            out["error"] = e

    t = threading.Thread(target=enter)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["sock"]


class _Connection(http.client.HTTPConnection):
    def __init__(self, ns, port, timeout):
        super().__init__("127.0.0.1", port, timeout=timeout)
        self.ns = ns

    def connect(self):
        self.sock = connect_in(self.ns, self.port, self.timeout)


class Instance:
    def __init__(self, harness, ns, folder, name, broadcast, phone_token=None):
        self.ns, self.name, self.folder = ns, name, folder
        for d in ("home", "data", "config", "runtime"):
            os.makedirs(os.path.join(folder, d), exist_ok=True)
        os.chmod(os.path.join(folder, "runtime"), 0o700)
        if phone_token:
            # A phone paired before, whose batches are taken without asking, as a user sets it.
            data = os.path.join(folder, "data", "com.brambold.app")
            os.makedirs(data, exist_ok=True)
            with open(os.path.join(data, "share.json"), "w") as f:
                json.dump({"enabled": False, "devices": [{"token": phone_token, "name": "Phone",
                                                          "autoAccept": True, "lastSeen": 0}]}, f)
        env = dict(os.environ, HOME=self.path("home"), XDG_DATA_HOME=self.path("data"),
                   XDG_CONFIG_HOME=self.path("config"), XDG_RUNTIME_DIR=self.path("runtime"),
                   COMPUTERNAME=name)
        env.pop("HOSTNAME", None)
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, harness, "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(folder, "stderr"), "w"), text=True, env=env)
        line = self.p.stdout.readline()
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise RuntimeError(f"{name} didn't start: {line!r}")
        self.port = int(m.group(1))
        threading.Thread(target=self.p.stdout.read, daemon=True).start()
        self.pid = self.p.pid  # `ip netns exec` execs the program in its own place
        self.changes = 0
        self.changed = threading.Condition()
        threading.Thread(target=self._events, daemon=True).start()
        lan = {"shareHost": "0.0.0.0", "sharePort": 47613,
               "discovery": {"host": "0.0.0.0", "port": 47613, "broadcast": [broadcast]}}
        self.post("/__bridge/platform", lan)
        self.invoke("share_enable", {"on": True})

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def downloads(self):
        return self.path("home", "Downloads", "Quillfern")

    def post(self, route, body):
        c = _Connection(self.ns, self.port, 120)
        try:
            c.request("POST", route, body=json.dumps(body), headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return json.loads(r.read())
        finally:
            c.close()

    def invoke(self, cmd, args=None):
        answer = self.post("/__bridge/invoke", {"window": "main", "cmd": cmd, "args": args or {}})
        if not answer.get("ok"):
            raise RuntimeError(f"{self.name}: {cmd}: {answer.get('error')}")
        return answer["value"]

    def status(self):
        return self.invoke("share_get")

    def recorded(self):
        """What the headless platform was asked to show: its notifications among them."""
        c = _Connection(self.ns, self.port, 60)
        try:
            c.request("GET", "/__bridge/platform")
            return json.loads(c.getresponse().read())
        finally:
            c.close()

    def _events(self):
        c = _Connection(self.ns, self.port, None)
        c.request("GET", "/__bridge/events?window=main")
        r = c.getresponse()
        for line in r:
            if line.startswith(b"data:"):
                with self.changed:
                    self.changes += 1
                    self.changed.notify_all()

    def wait(self, holds, limit):
        """The status once HOLDS(status) is true, read again each time the program tells of a
        change; None after LIMIT seconds."""
        end = time.monotonic() + limit
        while True:
            with self.changed:
                seen = self.changes
            s = self.status()
            if holds(s):
                return s
            with self.changed:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                # A change told between the look and here counts.
                self.changed.wait_for(lambda: self.changes != seen, timeout=min(left, 10))

    def stop(self):
        stop_process(self.p)
