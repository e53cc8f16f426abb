#!/usr/bin/env bash
# Memory and latency of the desktop app, in a private X session with a tray
# host, against the simulated ship with every sample notebook synced at start:
#   - PSS of the program and its web engine helper processes, idle: before
#     the first click (no page yet), shown once and hidden 10 s ago (the page
#     kept), and hidden past the release delay (the page released; the delay
#     is shortened to 20 s here);
#   - tray click to popover on screen: the first click, which makes the page;
#     the median and worst of later ones; a click after the release;
#   - the page made by that last click: loaded, and first painted.
# Prints figures; asserts nothing about them.
# Usage: bench/desktop_figures.sh [BUILD_DIR]   (default: build)
#   QTWEBENGINE_CHROMIUM_FLAGS, when set, replaces the program's own web engine flags.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
source "$root/tests/desktop/session.sh"
if missing=$(session_missing_tool); then
  echo "$missing is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi

session_begin tandrel-figures

descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
# PSS in kB of a process and all its descendants.
pss_tree() {
  local total=0 pid kb
  for pid in "$1" $(descendants "$1"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
processes() { echo $(($(descendants "$1" | wc -l) + 1)); }

session_start_x
session_start_ship "$root" "$build"
session_write_config "$work/config.json" "$ship_url" "$ship_code" "$work/Notes" "[]" false
mapfile -t flags < <("$build/tandrel" notebooks --config "$work/config.json" 2>/dev/null | cut -f1)
selected=$(printf '"%s",' "${flags[@]}")
session_write_config "$work/config.json" "$ship_url" "$ship_code" "$work/Notes" "[${selected%,}]" true

release_ms=20000
cdp_port=$(free_port)
session_start_app "$build" "$work/config.json" QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$cdp_port" \
  -- --page-release-ms "$release_ms"
wait_for "sync started" grep -qF "tandrel::sync::engine: Sync started" "$work/tandrel.log"
echo "tray icon shown: $((icon_shown_ms - app_started_ms)) ms after start"

# memory LABEL: the PSS of each process and their sum.
memory() {
  local pid kind
  for pid in "$app_pid" $(descendants "$app_pid"); do
    kind=$(tr '\0' ' ' <"/proc/$pid/cmdline" | grep -o -- '--type=[a-z-]*' | head -n1 || true)
    printf '  pid %-7s %-22s PSS %4d MB\n' "$pid" "${kind:-tandrel}" \
      $(($(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup") / 1024))
  done
  echo "memory, idle, $1: PSS $(($(pss_tree "$app_pid") / 1024)) MB over $(processes "$app_pid")" \
    "processes"
}

# click_shows: clicks the icon and prints the ms until the popover is on screen.
click_shows() {
  local before
  before=$(date +%s%N)
  clicked_ms=$((before / 1000000))
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
  until popover_window >/dev/null; do :; done
  shown=$((($(date +%s%N) - before) / 1000000))
}

sleep 5
memory "before the first click"

# Click to popover on screen, several times (shown, then hidden again); the
# first makes the page.
shows=()
for i in 1 2 3 4 5; do
  sleep 0.6
  click_shows
  [ "$i" -eq 1 ] && first_show=$shown || shows+=("$shown")
  click_icon
  wait_for "popover hidden" popover_hidden
done
sorted=($(printf '%s\n' "${shows[@]}" | sort -n))
# What measuring from outside costs: one click request plus one look at the windows.
before=$(date +%s%N)
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2))
popover_window >/dev/null || true
probe=$((($(date +%s%N) - before) / 1000000))
echo "click to popover visible: first (makes the page) ${first_show} ms;" \
  "later median ${sorted[1]} ms, worst ${sorted[3]} ms (${shows[*]});" \
  "of which ~${probe} ms is xdotool's own cost"

sleep 10
memory "shown once, hidden 10 s ago (page kept)"
wait_for "the page released" grep -qF "tandrel::app: Popover page released" "$work/tandrel.log"
sleep 5
memory "hidden past the release delay of $((release_ms / 1000)) s (page released)"

sleep 0.6
click_shows
echo "click to popover visible after the release (makes the page again): ${shown} ms"
# Read through the remote-debugging port, after the memory (a client attached costs some).
node "$root/tests/desktop/drive.mjs" figures "http://127.0.0.1:$cdp_port" "$clicked_ms"
