#!/usr/bin/env bash
# Start-up over hostile store files, as the user sees it: on a private Xvfb with openbox, the
# program is started without --hidden once per case, each store in turn replaced by a FIFO, a
# link to /dev/zero, a file past any store's cap, nesting far deeper than the reader allows, or
# ids at the top of the range (the stores that number their items), after a start with no store
# files at all to compare. Each line gives the time from the start until the main window is
# mapped and what became of the file: a bad file stays as it was until the store's first save
# sets it aside, which the history's (a copied text) shows.
# Goal: every window mapped within 3 s.
# Environment: QUILLFERN_BUILD_DIR (default build), QUILLFERN_PROGRAM (default its quillfern).
set -euo pipefail
source "$(dirname "$0")/desktop_session.sh"

stores=(settings.json activity.json clipboard/history.json snippets.json reminders.json share.json
        chats.json shortcuts.json shelf.json)
top=18446744073709551615
deep=$(head -c 100000 /dev/zero | tr '\0' '[')$(head -c 100000 /dev/zero | tr '\0' ']')

# Each store's own valid shape with $1 as the value of an extra field.
valid_around() {
  local v=$1
  case $store in
    settings.json|share.json|chats.json) echo "{\"x\": $v}" ;;
    activity.json) echo "[{\"title\":\"t\",\"message\":\"m\",\"files\":[],\"time\":1,\"x\":$v}]" ;;
    clipboard/history.json) echo "[{\"id\":1,\"kind\":\"text\",\"text\":\"t\",\"copiedAt\":1,\"key\":1,\"x\":$v}]" ;;
    snippets.json) echo "[{\"id\":1,\"name\":\"n\",\"x\":$v}]" ;;
    reminders.json) echo "[{\"id\":1,\"text\":\"t\",\"due\":4102444800,\"x\":$v}]" ;;
    shortcuts.json) echo "[{\"id\":\"a\",\"keys\":\"alt+KeyN\",\"kind\":\"open\",\"target\":\"quillfern:snippets\",\"label\":\"N\",\"x\":$v}]" ;;
    shelf.json) echo "[{\"path\":\"$work/gone\",\"x\":$v}]" ;;
  esac
}

# The store with ids at the top of the range, or nothing for a store without numbered items.
top_ids() {
  case $store in
    clipboard/history.json)
      echo "[{\"id\":$top,\"kind\":\"text\",\"text\":\"new\",\"copiedAt\":2,\"key\":2},{\"id\":2,\"kind\":\"text\",\"text\":\"old\",\"copiedAt\":1,\"key\":1}]" ;;
    snippets.json) echo "[{\"id\":$top,\"name\":\"a\"},{\"id\":$top,\"name\":\"b\"},{\"id\":5,\"name\":\"c\"}]" ;;
    reminders.json) echo "[{\"id\":$top,\"text\":\"x\",\"due\":4102444800},{\"id\":9007199254740993,\"text\":\"y\",\"due\":4102444800}]" ;;
    chats.json) echo "{\"todos\": [{\"id\": $top, \"text\": \"t\", \"done\": false}]}" ;;
  esac
}

# Puts case $1 of $store in place; fails for a case the store has no form of.
make_case() {
  local file=$data/$store
  mkdir -p "$(dirname "$file")"
  case $1 in
    none) ;;
    fifo) mkfifo "$file" ;;
    /dev/zero) ln -s /dev/zero "$file" ;;
    over-cap) printf '[' >"$file" && truncate -s 1G "$file" ;;  # sparse; past every store's cap
    deep) valid_around "$deep" >"$file" ;;
    top-ids) local text; text=$(top_ids); [ -n "$text" ] && echo "$text" >"$file" ;;
  esac
}

# What the file is now: "fifo", "link", a size, or "gone".
file_state() {
  local f=$1
  if [ -L "$f" ]; then echo link
  elif [ -p "$f" ]; then echo fifo
  elif [ -f "$f" ]; then stat -c %s "$f"
  else echo gone
  fi
}

# One start over case $1: prints "MAPPED_MS OUTCOME".
one_start() {
  local window= mapped= before after outcome start qf
  rm -rf "$data" "$XDG_CONFIG_HOME" && mkdir -p "$data" "$XDG_CONFIG_HOME"
  make_case "$1" || return 1
  before=$(file_state "$data/$store")
  start=$(now_ms)
  "$program" >/dev/null 2>"$work/quillfern.log" &
  qf=$!
  pids+=("$qf")
  for _ in $(seq 2000); do
    window=$(find_windows --onlyvisible --name '^Quillfern$' | head -1 || true)
    [ -n "$window" ] && { mapped=$(($(now_ms) - start)); break; }
    kill -0 "$qf" 2>/dev/null || break
    sleep 0.005
  done
  after=$(file_state "$data/$store")
  if [ "$store" = shelf.json ]; then
    # The one-time import: refused files wait in place, a broken list is marked imported.
    if [ -e "$data/shelf.json.imported" ] || [ -L "$data/shelf.json.imported" ]; then outcome="marked imported, nothing added"
    elif [ "$after" = "$before" ]; then outcome="left in place, nothing imported"
    else outcome="changed ($before -> $after)"
    fi
  elif [ "$1" = none ]; then
    outcome="no store files (to compare)"
  elif [ "$1" = top-ids ]; then
    [ "$after" = "$before" ] && outcome="kept as it was (renumbered in memory)" || outcome="changed ($before -> $after)"
  elif [ "$after" != "$before" ]; then
    outcome="changed at start-up ($before -> $after)"
  elif [ "$store" = clipboard/history.json ] && [ -n "$window" ]; then
    # The first save of the history, for a copied text, sets the bad file aside.
    # In the foreground, so it is ended here and leaves nothing holding the output.
    echo "copied by the bench" | xclip -quiet -selection clipboard -i >/dev/null 2>&1 &
    local clip=$!
    outcome="still in place after a copy"
    for _ in $(seq 500); do
      if [ -e "$data/$store.bad" ] || [ -L "$data/$store.bad" ]; then
        outcome="set aside as $(basename "$store").bad ($(file_state "$data/$store.bad")) at the first save"
        break
      fi
      sleep 0.01
    done
    kill "$clip" 2>/dev/null || true
  else
    outcome="left as it was until the first save sets it aside"
  fi
  kill -0 "$qf" 2>/dev/null || outcome="the program ended: $(tail -1 "$work/quillfern.log")"
  kill "$qf" 2>/dev/null || true
  wait "$qf" 2>/dev/null || true
  echo "${mapped:-never} $outcome"
}

store=settings.json
one_start deep >/dev/null  # warms the disk caches
echo "ms from the start until the main window is mapped (goal: under 3000), and the bad file"
read -r ms outcome <<<"$(one_start none)"
printf '%-35s %6s  %s\n' "(none)" "$ms" "$outcome"
worst=0
for store in "${stores[@]}"; do
  for hostile in fifo /dev/zero over-cap deep top-ids; do
    line=$(one_start "$hostile") || continue
    read -r ms outcome <<<"$line"
    printf '%-24s %-10s %6s  %s\n' "$store" "$hostile" "$ms" "$outcome"
    if [ "$ms" = never ]; then worst=never; elif [ "$worst" != never ] && [ "$ms" -gt "$worst" ]; then worst=$ms; fi
  done
done
echo "slowest start: $worst ms"
