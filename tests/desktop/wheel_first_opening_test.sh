# The first wheel after a start, without a compositor: held over a picture selected in PCManFM
# as soon as the program has started, the wheel shows its slices from the first frame it is on
# the screen: never a blank disc while the web engine makes its first frame, nor the page's
# plate before it has drawn the wheel.
source "$(dirname "$0")/file_manager_lib.sh"
: "${QUILLFERN_WHEEL_FIRST_LOOK:?}"

start_program --hidden
wait_for_log "bridge: main settings_get ok"
show_pictures 1
look=$("$QUILLFERN_WHEEL_FIRST_LOOK") ||
  { echo "The first wheel was not drawn when it showed:"; echo "$look"; exit 1; }
grep -qx "first slices" <<<"$look" || { echo "The first wheel showed no slices when it showed:"; echo "$look"; exit 1; }
grep -q '^bridge: event wheel wheel-open {"title":"1 image"' "$program_log" || { echo "Not the picture's wheel."; exit 1; }
stop_program
echo "The first wheel showed its slices from its first frame on the screen: $(tr '\n' ' ' <<<"$look")"
