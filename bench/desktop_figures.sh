#!/usr/bin/env bash
# Memory and latency of the desktop app, in a private X session with a tray
# host, against the simulated ship with every sample notebook synced at start:
#   - PSS of the program and its web engine helper processes, idle after the
#     sync started and the popover was shown once;
#   - tray click to popover on screen (median and worst of several clicks);
#   - the page: loaded after the program started, and first painted after the
#     first click (a hidden page is not painted).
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

cdp_port=$(free_port)
session_start_app "$build" "$work/config.json" QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$cdp_port"
wait_for "sync started" grep -qF "tandrel::sync::engine: Sync started" "$work/tandrel.log"
echo "tray icon shown: $((icon_shown_ms - app_started_ms)) ms after start"

# Click to popover on screen, several times (shown, then hidden again).
shows=()
first_click_ms=""
for _ in 1 2 3 4 5; do
  sleep 0.6
  before=$(date +%s%N)
  first_click_ms=${first_click_ms:-$((before / 1000000))}
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
  until popover_window >/dev/null; do :; done
  shows+=($((($(date +%s%N) - before) / 1000000)))
  click_icon
  wait_for "popover hidden" popover_hidden
done
sorted=($(printf '%s\n' "${shows[@]}" | sort -n))
# What measuring from outside costs: one click request plus one look at the windows.
before=$(date +%s%N)
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2))
popover_window >/dev/null || true
probe=$((($(date +%s%N) - before) / 1000000))
echo "click to popover visible: median ${sorted[2]} ms, worst ${sorted[4]} ms (${shows[*]});" \
  "of which ~${probe} ms is xdotool's own cost"

sleep 10  # idle
for pid in "$app_pid" $(descendants "$app_pid"); do
  kind=$(tr '\0' ' ' <"/proc/$pid/cmdline" | grep -o -- '--type=[a-z-]*' | head -n1 || true)
  printf '  pid %-7s %-22s PSS %4d MB\n' "$pid" "${kind:-tandrel}" \
    $(($(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup") / 1024))
done
echo "memory, idle after connecting, popover shown: PSS $(($(pss_tree "$app_pid") / 1024)) MB" \
  "over $(processes "$app_pid") processes"

# Read through the remote-debugging port, after the memory (a client attached costs some).
node "$root/tests/desktop/drive.mjs" figures "http://127.0.0.1:$cdp_port" "$app_started_ms" \
  "$first_click_ms"
