# Shared by the file-manager tests and the wheel benchmark: a desktop of their own. A private X
# server with a window manager (openbox), a private session bus that starts no installed
# service, a recording notification server on it, and a file manager showing a folder: PCManFM
# with a recording org.freedesktop.FileManager1 beside it, or the real file manager named in
# $fm_program (thunar, nautilus), which then owns that name itself. Source it with the
# program's path as $1 after setting QUILLFERN_FAKE_SERVICES; it sources lib.sh, so
# start_program and friends are there too.
#
#   show_folder DIR          the file manager shows DIR in front; its window is $fm_window
#   fm_windows               how many windows the file manager shows
#   select_all N             selects everything in the folder shown, once it holds all N files
#   select_all_before_start N  the same before the program starts, and empties the clipboard
#   show_notes N             the file manager shows a new folder of N empty notes, all selected
#   show_pictures N          the same with N tiny JPEG pictures
#   wheel_open_payload N     waits for the Nth "wheel-open" of the program and prints its payload
#   leaf_route PAYLOAD LABELS...  the offsets (logical px) to pass through to reach a leaf
#   choose NTH go|escape LABELS...  holds the wheel key for the NTH wheel and goes to the leaf
#   follow_route PAYLOAD LABELS...  goes to the leaf of the wheel opened at 700 420
#   pointer_to X Y           moves the pointer to X Y and waits until it is there
#   wait_for_copies DIR N [PATTERN]  waits for N files named "* (copy).txt" (or PATTERN) in DIR
#   service_calls            what the recording services were asked, one call a line
#   picture_folder DIR       makes DIR with two small pictures, red.jpg and blue.jpg
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fm_program=${fm_program:-pcmanfm}
for tool in Xvfb openbox "$fm_program" xdotool dbus-daemon python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
: "${QUILLFERN_FAKE_SERVICES:?}"

desk=$(mktemp -d)
desk_pids=()
stop_desktop() {
  signal_own TERM "${desk_pids[@]}"
  rm -rf "$desk"
}

source "$here/private_x.sh"
desk_pids+=("$private_x_pid")
source "$here/lib.sh"
trap 'cleanup; stop_desktop' EXIT

start_private_bus
export NO_AT_BRIDGE=1

services_log=$desk/services.log
fake_args=()
[ "$fm_program" = pcmanfm ] || fake_args=(--notifications-only)
"$QUILLFERN_FAKE_SERVICES" "${fake_args[@]}" >"$services_log" 2>&1 &
desk_pids+=("$!")
for _ in $(seq 100); do grep -qs ready "$services_log" && break; sleep 0.05; done

# The file manager's own home, folders and settings, in the test's folder.
mkdir -p "$desk/home" "$desk/config/pcmanfm/default" "$desk/runtime"
chmod 700 "$desk/runtime"
cat >"$desk/config/pcmanfm/default/pcmanfm.conf" <<'EOF'
[ui]
win_width=640
win_height=480
[desktop]
wallpaper_mode=color
EOF
fm_env=(HOME="$desk/home" XDG_CONFIG_HOME="$desk/config" XDG_DATA_HOME="$desk/home/.local/share"
        XDG_CACHE_HOME="$desk/home/.cache" XDG_RUNTIME_DIR="$desk/runtime")
# Nautilus (GTK 4) draws with GL in software here: on a busy machine its frames, the "Loading"
# spinner's above all, leave it no time to list a folder for half a minute. Drawn with cairo and
# without animations, it lists one in seconds.
if [ "$fm_program" = nautilus ]; then
  mkdir -p "$desk/config/gtk-4.0"
  printf '[Settings]\ngtk-enable-animations=0\n' >"$desk/config/gtk-4.0/settings.ini"
  fm_env+=(GSK_RENDERER=cairo)
fi

start_window_manager "${fm_env[@]}"
desk_pids+=("$window_manager_pid")

fm_window=
show_folder() {
  env "${fm_env[@]}" "$fm_program" "$1" >>"$desk/$fm_program.log" 2>&1 &
  desk_pids+=("$!")
  local name title=
  name=$(basename "$1")
  # Thunar adds its own name to the title; Nautilus takes seconds to start.
  for _ in $(seq 300); do
    fm_window=$(find_windows --onlyvisible --class "$fm_program" | tail -1 || true)
    [ -n "$fm_window" ] && title=$(xdotool getwindowname "$fm_window" 2>/dev/null || true)
    [ "$title" = "$name" ] || [ "$title" = "$name - Thunar" ] && break
    sleep 0.1
  done
  [ "$title" = "$name" ] || [ "$title" = "$name - Thunar" ] ||
    { echo "$fm_program showed no window of $name:"; cat "$desk/$fm_program.log"; exit 1; }
  xdotool windowmove --sync "$fm_window" 40 40 windowactivate --sync "$fm_window"
  # Keys typed next go to the X focus.
  for _ in $(seq 200); do [ "$(xdotool getwindowfocus 2>/dev/null || true)" = "$fm_window" ] && break; sleep 0.1; done
  # Nautilus gives its view the keyboard only once clicked: Ctrl+A and Ctrl+C go nowhere before.
  if [ "$fm_program" = nautilus ]; then
    xdotool mousemove --window "$fm_window" 560 400 click 1
    sleep 0.3
  fi
}

# The file manager's processor time so far, in clock ticks; 0 once it has ended.
fm_ticks() {
  local pid stat fields
  pid=$(pgrep -of "^$fm_program $desk" || true)
  stat=$(cat "/proc/${pid:-0}/stat" 2>/dev/null || true)
  [ -n "$stat" ] || { echo 0; return; }
  # After its name: utime and stime are the 12th and 13th fields.
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}

# Waits until the file manager has had next to nothing to do for half a second, 30 s at most.
wait_until_fm_idle() {
  local until=$((SECONDS + 30)) ticks now
  ticks=$(fm_ticks)
  while [ "$SECONDS" -lt "$until" ]; do
    sleep 0.5
    now=$(fm_ticks)
    [ "$now" -le $((ticks + 2)) ] && return 0
    ticks=$now
  done
}

# A large folder is still loading for a moment after its window shows, and a Ctrl+A typed then
# selects only what has come: the selection counts once the file manager has been idle, and
# still holds every file once it is idle again. A view that lacks files when idle is loaded
# again: Thunar now and then leaves a file of a folder it has just loaded out of its view, or
# drops one from it a moment later.
select_all() {
  local want=$1 got=0 until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    wait_until_fm_idle
    xdotool key ctrl+a
    got=$(copied_by_file_manager 3 | grep -c . || true)
    if [ "$got" -eq "$want" ]; then
      wait_until_fm_idle
      got=$(copied_by_file_manager 3 | grep -c . || true)
      [ "$got" -eq "$want" ] && return 0
    fi
    echo "$fm_program selected $got files of $want once idle; its folder is loaded again." >&2
    xdotool key F5
  done
  echo "$fm_program selected $got files of $want."
  exit 1
}

# Seeing the selection takes a copy of it, which a running program's history would keep.
select_all_before_start() {
  select_all "$1"
  xclip -selection clipboard </dev/null
}

show_notes() {
  local folder=$desk/notes-$1
  mkdir -p "$folder"
  for i in $(seq -w 1 "$1"); do : >"$folder/note $i.txt"; done
  show_folder "$folder"
  select_all "$1"
}

# One picture made, the rest copies of it: a convert apiece would take seconds on a busy machine.
# Their thumbnails are made too, as if the folder had been shown before: Nautilus, making each
# in a sandboxed process of its own, would take half a minute over them. Nautilus makes those of
# new pictures only.
show_pictures() {
  local folder=$desk/pictures-$1
  mkdir -p "$folder"
  convert -size 16x12 xc:teal "$desk/picture.jpg"
  for i in $(seq -w 1 "$1"); do cp "$desk/picture.jpg" "$folder/picture $i.jpg"; done
  python3 - "$folder" "$desk/home/.cache/thumbnails/large" <<'EOF'
import hashlib, os, struct, sys, urllib.parse, zlib
folder, thumbnails = sys.argv[1:]
os.makedirs(thumbnails, exist_ok=True)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
pixels = zlib.compress(b"".join(b"\0" + b"\x00\x80\x80" * 16 for _ in range(12)))
for name in os.listdir(folder):
    path = os.path.join(folder, name)
    uri = "file://" + urllib.parse.quote(path, safe="/!$&'()*+,;=:@-._~")
    text = {"Thumb::URI": uri, "Thumb::MTime": str(int(os.stat(path).st_mtime))}
    with open(os.path.join(thumbnails, hashlib.md5(uri.encode()).hexdigest() + ".png"), "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 12, 8, 2, 0, 0, 0)) +
                  b"".join(chunk(b"tEXt", k.encode() + b"\0" + v.encode()) for k, v in text.items()) +
                  chunk(b"IDAT", pixels) + chunk(b"IEND", b""))
EOF
  show_folder "$folder"
  select_all "$1"
}

wheel_open_payload() {
  local nth=$1
  for _ in $(seq 300); do
    local line
    # None yet is no failure: grep's status would end the caller under pipefail.
    line=$({ grep -a '^bridge: event wheel wheel-open ' "$program_log" || true; } | sed -n "${nth}p")
    [ -n "$line" ] && { sed 's/^bridge: event wheel wheel-open //' <<<"$line"; return 0; }
    sleep 0.05
  done
  echo "No wheel opened; the program said:" >&2
  grep -av '^bridge: \|^event: ' "$program_log" >&2 || true
  echo "the services heard:" >&2
  cat "$services_log" >&2
  echo "and the pages were told and asked (a line cut at 160 characters):" >&2
  grep -a '^bridge: ' "$program_log" | cut -c1-160 >&2 || true
  return 1
}

# The points, in logical pixels from the wheel's centre, at the middle of each slice on the way
# to the leaf named by its labels from the top ring outwards.
leaf_route() {
  python3 - "$@" <<'EOF'
import json, math, sys
payload = json.loads(sys.argv[1])
labels = sys.argv[2:]
slices = {tuple(s["path"]): s for s in payload["slices"]}
rings = payload["radii"]["rings"]
path = ()
for depth, label in enumerate(labels):
    found = [p for p, s in slices.items() if len(p) == depth + 1 and p[:depth] == path and s["label"] == label]
    if not found:
        sys.exit("no slice %r under %r" % (label, path))
    path = found[0]
    s = slices[path]
    r = (rings[depth][0] + rings[depth][1]) / 2
    a = math.radians(s["angle"])
    print(round(math.sin(a) * r), round(-math.cos(a) * r), json.dumps(list(path), separators=(",", ":")))
EOF
}

# Moves the pointer to x y and waits until it is there.
pointer_to() {
  xdotool mousemove "$1" "$2"
  for _ in $(seq 200); do
    [ "$(xdotool getmouselocation 2>/dev/null | cut -d' ' -f1-2)" = "x:$1 y:$2" ] && return 0
    sleep 0.05
  done
  echo "The pointer did not reach $1 $2."
  exit 1
}

# Waits up to 60 s for the program to tell the wheel page of a hover on PATH (JSON) more than
# $2 times.
wait_for_hover() {
  local line="bridge: event wheel wheel-hover {\"path\":$1}" n
  for _ in $(seq 1200); do
    n=$(grep -acxF -- "$line" "$program_log" || true)
    [ "$n" -gt "$2" ] && return 0
    sleep 0.05
  done
  echo "The wheel never hovered $1; the program said:"
  cat "$program_log"
  exit 1
}

# Follows the slices of the wheel opened with PAYLOAD from its centre at 700 420 to the leaf
# named by LABELS. The wheel keeps the slices of the inner rings it went through, so each step
# waits for the wheel to have followed the pointer there.
follow_route() {
  local payload=$1 dx dy path seen
  shift
  while read -r dx dy path; do
    seen=$(grep -acxF -- "bridge: event wheel wheel-hover {\"path\":$path}" "$program_log" || true)
    pointer_to $((700 + dx)) $((420 + dy))
    wait_for_hover "$path" "$seen"
  done < <(leaf_route "$payload" "$@")
}

# Holds the wheel key at a known point (700 420), follows the slices to a leaf and, unless told
# to press Escape first, lets go there.
choose() {
  local nth=$1 escape=$2 payload
  shift 2
  pointer_to 700 420
  xdotool keydown alt+q
  payload=$(wheel_open_payload "$nth")
  follow_route "$payload" "$@"
  [ "$escape" = escape ] && xdotool key Escape
  xdotool keyup alt+q
}

# Waits for N files named "* (copy).txt", or as the pattern given, in a folder.
wait_for_copies() {
  local folder=$1 want=$2 pattern=${3:-* (copy).txt} got=0
  for _ in $(seq 600); do
    got=$(find "$folder" -name "$pattern" | wc -l)
    [ "$got" -eq "$want" ] && return 0
    sleep 0.1
  done
  echo "$got copies in $folder, not $want:"; cat "$program_log"; exit 1
}

service_calls() { cat "$services_log"; }

# Only those the window manager manages: a tooltip of the file manager is a window of its class too.
fm_windows() {
  local managed
  managed=$(xprop -root _NET_CLIENT_LIST | { grep -o '0x[0-9a-f]*' || true; } | xargs -r printf '%d\n')
  find_windows --onlyvisible --class "$fm_program" | grep -cxF -f <(echo "$managed") || true
}

# A folder of two small pictures, red.jpg and blue.jpg, for the tests to select.
picture_folder() {
  mkdir -p "$1"
  for name in red blue; do
    convert -size 40x30 "xc:$name" "$1/$name.jpg"
  done
}

# The file manager's selection as it copies it itself (Ctrl+C typed into it), one path a line;
# nothing when it copies nothing within $1 seconds (10 by default). The clipboard is emptied
# first, so that what was there before never reads as the copy.
copied_by_file_manager() {
  local limit=${1:-10}
  xclip -selection clipboard </dev/null >/dev/null 2>&1
  xdotool key ctrl+c
  for _ in $(seq $((limit * 20))); do
    xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx text/uri-list && break
    sleep 0.05
  done
  xclip -o -selection clipboard -t text/uri-list 2>/dev/null | tr -d '\r\0' |
    python3 -c 'import sys, urllib.parse; [print(urllib.parse.unquote(l.strip()[len("file://"):])) for l in sys.stdin if l.strip()]'
}

# Prints the clips of the clipboard history file $1, one a line: "text TEXT" or "files PATH...";
# nothing while the file is not there or half written.
history_clips() {
  python3 - "$1" <<'PY'
import json, sys
try:
    data = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(0)
for clip in data if isinstance(data, list) else data.get("clips", []):
    print(clip["kind"], clip["text"] if clip["kind"] == "text" else " ".join(clip["files"]))
PY
}

# Starts the small X program as an editor to paste into (its log in $desk/editor.log) and sets
# $editor to its window.
start_editor() {
  "$QUILLFERN_CLIP_TARGET" "Editor" >"$desk/editor.log" &
  desk_pids+=("$!")
  for _ in $(seq 100); do grep -q '^window ' "$desk/editor.log" && break; sleep 0.1; done
  editor=$(sed -n 's/^window //p' "$desk/editor.log")
  [ -n "$editor" ] || { echo "The editor showed no window."; exit 1; }
}

# Waits until FILE ($1), written by the program holding the clipboard, has the line $2.
wait_for_line() {
  local until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ]; do grep -qx -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "No \"$2\" from the program holding the clipboard:"; cat "$1"
  exit 1
}

# The clipboard's text now, or nothing.
clipboard_text() { xclip -o -selection clipboard 2>/dev/null || true; }
