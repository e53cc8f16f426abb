# A private X session for the desktop app, sourced by the end-to-end test and
# the desktop figures script: Xvfb with a tray host (trayer, at the bottom of
# the screen), the simulated ship, and the program itself. Every process
# started here is ended by session_cleanup.
#   session_start_x; session_start_ship ROOT BUILD; session_start_app BUILD CONFIG [ENV...]
# session_begin PREFIX makes $work (a scratch directory) and arranges that on
# exit everything started is ended, logs are shown after a failure, and $work
# goes.

session_pids=()
screen_w=1280
screen_h=800

session_cleanup() {
  local i
  for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
    kill "${session_pids[$i]}" 2>/dev/null || true
  done
  for i in "${session_pids[@]}"; do wait "$i" 2>/dev/null || true; done
}

session_begin() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  trap session_finish EXIT
}

session_finish() {
  local status=$?
  session_cleanup
  [ "$status" -ne 0 ] && session_logs
  rm -rf "$work"
  exit "$status"
}

# Prints the last lines of every log in $work (after a failure).
session_logs() {
  local log
  for log in "$work"/*.log; do
    echo "---- $(basename "$log")"
    tail -n 40 "$log"
  done
}

session_missing_tool() {
  local tool
  for tool in Xvfb trayer xdotool import node curl "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool"; return 0; }
  done
  return 1
}

# wait_for WHAT COMMAND...: polls COMMAND every 0.1 s for up to 60 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "FAILED: $what" >&2
  return 1
}

session_start_x() {
  # The X server picks a free display number and writes it to fd 3.
  Xvfb -displayfd 3 -screen 0 "${screen_w}x${screen_h}x24" -noreset -nolisten tcp \
    3>"$work/display" 2>"$work/xvfb.log" &
  session_pids+=($!)
  wait_for "Xvfb started" test -s "$work/display"
  export DISPLAY=":$(head -n1 "$work/display")"
  # A compositor for the popover's transparent corners, when there is one.
  if command -v xcompmgr >/dev/null; then
    xcompmgr >"$work/xcompmgr.log" 2>&1 &
    session_pids+=($!)
  fi
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x333333 >"$work/trayer.log" 2>&1 &
  session_pids+=($!)
  wait_for "trayer shows its panel" xdotool search --onlyvisible --class trayer
}

# Sets ship_url and ship_code: ~zod with the sample notebooks, its fault
# switches on (ship_control SWITCH [BODY]).
session_start_ship() {
  local root=$1 build=$2
  ship_code=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  DEVSHIP_CODE="$ship_code" "$build/devship" --port 0 --ship '~zod' --control \
    --seed "$root/tools/devship/seeds/sample.json" >"$work/devship.out" 2>"$work/devship.log" &
  session_pids+=($!)
  wait_for "simulated ship listening" test -s "$work/devship.out"
  ship_url=$(head -n1 "$work/devship.out")
}

ship_control() {
  curl -sS --fail-with-body -X POST -d "${2:-}" "$ship_url/~/devship/$1" >/dev/null ||
    { echo "FAILED: the ship's control $1"; return 1; }
}

# session_write_config FILE URL CODE SYNC_DIR SELECTED_JSON SYNC_ON_LAUNCH
session_write_config() {
  (
    umask 077
    cat >"$1" <<JSON
{
  "ship_url": "$2",
  "access_code": "$3",
  "sync_dir": "$4",
  "selected_notebooks": $5,
  "sync_on_launch": $6
}
JSON
  )
}

# Starts the program with the configuration, extra environment (NAME=VALUE
# ...) and, after a "--", extra arguments; sets app_pid, app_started_ms and
# the tray icon's window and geometry.
session_start_app() {
  local build=$1 config=$2
  shift 2
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    vars+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  mkdir -p "$work/home"
  app_started_ms=$(date +%s%3N)
  # The code stays in the test's file, out of any keyring of the desktop
  # running the tests, unless the caller runs a keyring of its own
  # (session_keyring=private: a private session bus, as the end-to-end test has).
  local keyring=(TANDREL_KEYRING=off)
  [ "${session_keyring:-}" = private ] && keyring=()
  # The web engine refuses to run as root with its sandbox on: test environment only.
  env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" QTWEBENGINE_DISABLE_SANDBOX=1 \
    "${keyring[@]}" "${vars[@]}" "$build/tandrel" --config "$config" "$@" >"$work/tandrel.log" 2>&1 &
  app_pid=$!
  session_pids+=("$app_pid")
  # The tray icon is the program's only visible window until the popover opens.
  wait_for "tray icon shown" app_window_shown
  icon_shown_ms=$(date +%s%3N)
  icon=$(xdotool search --onlyvisible --class tandrel | head -n1)
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$icon")"
  icon_x=$X icon_y=$Y icon_w=$WIDTH icon_h=$HEIGHT
}

app_window_shown() { [ -n "$(xdotool search --onlyvisible --class tandrel)" ]; }

# The popover is the program's 320 x 480 window; its menu and dialogs are
# windows of the program too.
popover_window() {
  local id
  for id in $(xdotool search --onlyvisible --class tandrel); do
    [ "$id" != "$icon" ] && xdotool getwindowgeometry "$id" | grep -q "Geometry: 320x480" &&
      echo "$id" && return 0
  done
  return 1
}

popover_hidden() { ! popover_window; }

click_icon() {
  sleep 0.6  # two clicks closer than 400 ms arrive as a double click
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
}

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port);
    s.close();
  });'
}
