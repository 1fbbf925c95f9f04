# The real program with one chat whose service is a page served on 127.0.0.1: its window is
# built hidden a few seconds after start-up with a data folder of its own, and the page's
# title reaches the main window as an unread count.
source "$(dirname "$0")/lib.sh"

site="$root/site"
mkdir -p "$site"
cat >"$site/index.html" <<'HTML'
<!doctype html><title>Local chat</title>
<script>setTimeout(() => { document.title = "(2) Local chat"; }, 300);</script>
HTML
port_file="$root/port"
python3 - "$site" "$port_file" <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
server_pid=$!
trap 'status=$?; signal_own TERM "$server_pid"; cleanup $status' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")

before_start() {
  mkdir -p "$1"
  cat >"$1/chats.json" <<JSON
{"services": [{"id": "local-1", "kind": "custom", "name": "Local", "url": "http://127.0.0.1:$port/"}]}
JSON
  data_folder=$1
}

start_program --hidden
wait_for_log 'event: main chats-unread \["local-1",2\]' 60
[ -n "$(window_of "Local · Quillfern")" ] || { echo "No chat window."; exit 1; }
[ -z "$(window_of "Local · Quillfern" --onlyvisible)" ] || { echo "The chat window is showing."; exit 1; }
[ -d "$data_folder/chats/local-1" ] || { echo "The chat has no data folder of its own."; exit 1; }
# The chat's page runs in a web process of its own, without the module the program's pages (and
# the wheel's) carry.
[ "$(web_processes | wc -l)" -ge 3 ] && [ "$(collecting_web_processes | wc -l)" -eq 2 ] ||
  { echo "Web processes $(web_processes | xargs), with the collection module $(collecting_web_processes | xargs): want the pages' and the wheel's only."; exit 1; }
stop_program
echo "Chats test passed."
