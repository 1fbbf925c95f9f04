# The clipboard is watched before GTK and the web engine start: a copy made as soon as the
# program says it watches, while the toolkit is still starting, is in the history afterwards,
# and what was on the clipboard before is not.
source "$(dirname "$0")/lib.sh"

printf 'on the clipboard before the start' | xclip -selection clipboard -i >/dev/null 2>&1
export QUILLFERN_STARTUP_TRACE="$root/trace"
start_program --hidden
for _ in $(seq 3000); do
  grep -q " clipboard watched$" "$QUILLFERN_STARTUP_TRACE" 2>/dev/null && break
  sleep 0.01
done
printf 'copied while the program starts' | xclip -selection clipboard -i >/dev/null 2>&1

wait_for_log "bridge: main settings_get ok"
# The marks in the order they were made: the watcher's before GTK's.
marks=$(cut -d' ' -f2- "$QUILLFERN_STARTUP_TRACE")
watched=$({ grep -n "^clipboard watched$" <<<"$marks" || true; } | cut -d: -f1)
gtk=$({ grep -n "^gtk initialised$" <<<"$marks" || true; } | cut -d: -f1)
[ -n "$watched" ] && [ -n "$gtk" ] && [ "$watched" -lt "$gtk" ] ||
  { echo "The clipboard wasn't watched before GTK started:"; cat "$QUILLFERN_STARTUP_TRACE"; exit 1; }

history="$root"/run*/data/com.brambold.app/clipboard/history.json
for _ in $(seq 600); do
  grep -q "copied while the program starts" $history 2>/dev/null && break
  sleep 0.1
done
grep -q "copied while the program starts" $history || { echo "The copy made during start-up wasn't recorded:"; cat $history; exit 1; }
! grep -q "on the clipboard before the start" $history || { echo "What the clipboard held at the start was recorded."; exit 1; }
stop_program
echo "Start-up copies test passed"
