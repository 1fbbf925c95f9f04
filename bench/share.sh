#!/usr/bin/env bash
# The phone server under load on 127.0.0.1: requests per second of /api/hello and /api/inbox
# with 64 keep-alive clients (wrk), and the server's memory idle, after the load and with 64
# idle connections open.
#   bench/share.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
work=$(mktemp -d)
share_data=$work
source bench/share/serve.sh
rss() { awk '/VmRSS/ {print $2}' /proc/$pid/status; }

echo "cores: $(nproc)   (the machine may be busy with other work: figures vary)"
echo "memory idle: $(rss) KiB"
for route in /api/hello /api/inbox; do
  rps=$(wrk -t 8 -c 64 -d "${seconds}s" -H "x-brambold-token: $token" "http://127.0.0.1:$port$route" \
        | awk '/Requests\/sec/ {print $2}')
  echo "$route: $rps requests/s (64 keep-alive connections)"
done
echo "memory after the load: $(rss) KiB"
python3 - "$port" "$token" "$pid" <<'PY'
import socket, sys, time
port, token, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"): return line.split()[1]
conns = []
for _ in range(64):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/hello HTTP/1.1\r\nHost: b\r\nx-brambold-token: {token}\r\n\r\n".encode())
    s.recv(4096)
    conns.append(s)
time.sleep(1)
print(f"memory with 64 idle connections open: {rss()} KiB")
PY
