# What the nearby benchmarks share: a PC (the bench_nearby driver, in a network namespace of its
# own or this one, asked a line at a time) and the announcement a PC sends.
import json, os, subprocess, time


class Pc:
    def __init__(self, driver, broadcast, name, folder, ns=None):
        os.makedirs(folder, exist_ok=True)
        command = [driver, folder, broadcast]
        if ns: command = ["ip", "netns", "exec", ns] + command
        self.p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, COMPUTERNAME=name))
        self.id = self.p.stdout.readline().strip()
        self.started = time.monotonic()
    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()
    def peers(self): return json.loads(self.ask("peers"))
    def stop(self):
        self.p.stdin.close()
        self.p.wait()


def hello(pc_id, name, port): return json.dumps({"brambold": 1, "id": pc_id, "name": name, "port": port}).encode()
