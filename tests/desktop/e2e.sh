#!/usr/bin/env bash
# The desktop app end to end, in a private X server with a tray host: start
# it against the simulated ship, click the tray icon, check where the popover
# opens (above the icon, since the tray sits at the bottom of the screen),
# take a screenshot, drive the real page as a new user would (settings with
# the folder picker, a refused Connect, then Connect and Start Sync from the
# picker it shows) and check the notes reach the chosen directory; follow
# the tray's state through a lost ship and a conflict, turn "Start at login"
# on and off; Escape and the focus going elsewhere hide the popover; the
# icon's right-click menu opens the sync directory, shows About, and opens
# the popover on the settings view; uncheck a notebook without saving it
# and click again to hide it (a right click shows the menu, not the
# popover). The hidden popover keeps a page holding
# unsaved input; once that is undone it releases its page (after 3 s here); a
# note written then is sent, and the next click shows a page made anew with
# the current state (connected, the conflict, that note's line, the
# settings). Quit from it and expect exit code 0.
# All of it with a real Secret Service (gnome-keyring in a private session
# bus, as tests/keyring/run.sh has it): the accepted code goes to the
# keyring, not to the file. Then a restart: a note written on the ship while
# the app was stopped arrives without a click, the page shows the code as
# kept (never the code), and Connect with the field left empty uses it.
# The restart opens the popover from the menu's Settings and quits from the menu.
# Last, a start with the keyring locked: said once, in the log and beside
# Connect, and nothing is sent to the ship; the desktop asks for dark windows
# then, and the page is dark (it was light before).
# Usage: e2e.sh BUILD_DIR   (exit 77: skipped, the X or keyring tools are missing)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?build directory}" && pwd)"
source "$here/session.sh"

if missing=$(session_missing_tool dbus-run-session gnome-keyring-daemon secret-tool dbus-send); then
  echo "SKIPPED: $missing is not installed (scripts/install-deps installs it)"
  exit 77
fi
# Once more inside a private session bus with an unlocked keyring.
if [ -z "${TANDREL_E2E_KEYRING:-}" ]; then
  TANDREL_E2E_KEYRING=1 exec dbus-run-session -- \
    bash "$here/../keyring/session.sh" unlocked bash "$0" "$build"
fi
session_keyring=private
keyring_code() { secret-tool lookup xdg:schema app.tandrel.Tandrel ship "$ship_url"; }

session_begin tandrel-desktop

session_start_x
session_start_ship "$root" "$build"
# A configuration naming only a sync directory: the page fills in the rest
# and picks another directory.
session_write_config "$work/config.json" "" "" "$work/Configured" "[]" false
notes="$work/Picked"
mkdir -p "$notes"
# What the desktop's opener (xdg-open) is asked to open is written down.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
cdp_port=$(free_port)
session_start_app "$build" "$work/config.json" QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$cdp_port" \
  PATH="$work/bin:$PATH" -- --page-release-ms 3000
echo "tray icon at ${icon_x},${icon_y} ${icon_w}x${icon_h}"

# The web engine starts with the page, on the first click.
click_icon
wait_for "popover shown after a click" popover_window
wait_for "remote debugging port open" bash -c "exec 3<>/dev/tcp/127.0.0.1/$cdp_port"
eval "$(xdotool getwindowgeometry --shell "$(popover_window)")"
# The tray is at the bottom: the popover opens above the icon, inside the screen.
want_x=$((icon_x < screen_w - 320 ? icon_x : screen_w - 320))
want_y=$((icon_y - 480))
echo "popover at ${X},${Y} ${WIDTH}x${HEIGHT} (expected ${want_x},${want_y} 320x480)"
[ "$WIDTH" -eq 320 ] && [ "$HEIGHT" -eq 480 ] || { echo "FAILED: popover size"; exit 1; }
[ "$X" -eq "$want_x" ] && [ "$Y" -eq "$want_y" ] || { echo "FAILED: popover placement"; exit 1; }

node "$here/drive.mjs" connect "http://127.0.0.1:$cdp_port" "$ship_url" "$ship_code" \
  "$work/Configured" "$notes"
# Nothing on this desktop asks for dark windows: the page is light.
node "$here/drive.mjs" scheme "http://127.0.0.1:$cdp_port" light
# The folder picker took the focus: a dialog of its own does not hide the popover.
popover_window >/dev/null || { echo "FAILED: the folder picker hid the popover"; exit 1; }
# Saved once the ship accepted them, never the refused code; the code in
# the keyring, not in the file.
grep -q "\"access_code\": \"\"" "$work/config.json" &&
  grep -q "\"ship_url\": \"$ship_url\"" "$work/config.json" ||
  { echo "FAILED: the accepted settings were not saved"; cat "$work/config.json"; exit 1; }
[ "$(keyring_code)" = "$ship_code" ] || { echo "FAILED: the keyring does not hold the code"; exit 1; }
shots="$build/tests/desktop"
mkdir -p "$shots"
import -window root "$shots/popover.png"
echo "screenshot: $shots/popover.png"

# The tray icon's state in words. No tray host lets a test read a tooltip,
# so this reads the line the program logs each time it sets a new one.
tray_says() { grep -qF "tandrel::tray: Tandrel: $1" "$work/tandrel.log"; }
wait_for "tooltip: in sync" tray_says "in sync"

# "Start at login" writes the autostart entry, which runs this program with
# the configuration it was started with, and removes it.
entry="$work/home/.config/autostart/app.tandrel.Tandrel.desktop"
node "$here/drive.mjs" login "http://127.0.0.1:$cdp_port" on
grep -qxF "Exec=$build/tandrel-desktop --config $work/config.json" "$entry" ||
  { echo "FAILED: the autostart entry"; cat "$entry"; exit 1; }
node "$here/drive.mjs" login "http://127.0.0.1:$cdp_port" off
[ ! -e "$entry" ] || { echo "FAILED: the autostart entry is still there"; exit 1; }

# The ship becomes unreachable: the stream is cut and every try refused.
ship_control "fail-puts?status=503"
ship_control "fail-scries?status=503"
ship_control drop-streams
wait_for "tooltip: offline" tray_says "offline for "
# Meanwhile the same note changes on both sides: a conflict once it is back.
welcome="$notes/Work/Welcome.md"
printf 'Edited here while the ship was away.\n' >>"$welcome"
# ship_update ACTOR FLAG LOCAL_PATH BODY: an edit of that note on the ship
# by ACTOR (another user, or the ship's owner elsewhere).
ship_update() {
  local actor=$1 update
  shift
  update=$(node -e '
    const [file, flag, path, body] = process.argv.slice(1);
    const state = JSON.parse(require("fs").readFileSync(file, "utf8"));
    const book = state.notebooks[flag];
    const note = Object.values(book.notes).find((n) => n.localPath === path);
    console.log(JSON.stringify({ _flag: flag, "update-note": {
      noteId: note.noteId, notebookId: book.notebookId, bodyMd: body,
      expectedRevision: note.revision } }));' "$notes/.tandrel/state.json" "$@")
  ship_control "act?actor=$actor" "$update"
}
ship_update "~nec" "~zod/work" "Work/Welcome.md" $'Edited on the ship meanwhile.\n'
ship_control "fail-puts?status=0"
ship_control "fail-scries?status=0"
wait_for "tooltip: a conflict" tray_says "needs you — 1 conflict"
wait_for "a notification of the conflict" grep -qF "tandrel::tray: Notified: A new conflict" \
  "$work/tandrel.log"
[ -f "$notes/Work/Welcome.conflict.md" ] || { echo "FAILED: no conflict copy"; ls "$notes/Work"; exit 1; }
grep -E "tandrel::tray: " "$work/tandrel.log" | sed 's/^[^ ]* *//'

# Escape hides the popover, and so does the focus going to another window
# (a click elsewhere); the next click shows it again. Opened by a click, it
# has the keyboard.
click_icon
wait_for "popover hidden by a click" popover_hidden
click_icon
wait_for "popover shown by a click" popover_window
xdotool key Escape
wait_for "popover hidden by Escape" popover_hidden
click_icon
wait_for "popover shown after Escape" popover_window
xdotool windowfocus --sync "$(xdotool search --onlyvisible --class trayer | head -n1)"
wait_for "popover hidden when the focus went elsewhere" popover_hidden

# The icon's menu, from a right click; its entries by the keyboard:
# Open folder, Settings, (a line), About Tandrel, Quit.
menu_window() {
  local id
  for id in $(xdotool search --onlyvisible --class tandrel); do
    [ "$id" != "$icon" ] && ! xdotool getwindowgeometry "$id" | grep -q "Geometry: 320x480" &&
      echo "$id" && return 0
  done
  return 1
}
open_menu() {
  sleep 0.6
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 3
  wait_for "the icon's menu" menu_window
}
menu_pick() {
  open_menu
  xdotool key --delay 50 $(printf 'Down %.0s' $(seq "$1")) Return
}
about_window() { xdotool search --onlyvisible --name '^About Tandrel$'; }

open_menu
popover_hidden || { echo "FAILED: a right click opened the popover"; exit 1; }
xdotool key Escape
wait_for "the menu closed by Escape" bash -c "! xdotool search --onlyvisible --class tandrel | grep -vx '$icon'"
menu_pick 1
wait_for "Open folder opened the sync directory" grep -qxF "file://$notes" "$work/opened"
menu_pick 3
wait_for "About Tandrel shown" about_window
import -window root "$shots/about.png"
echo "screenshot: $shots/about.png"
xdotool key Escape
wait_for "About Tandrel closed" bash -c "! xdotool search --onlyvisible --name '^About Tandrel$'"
menu_pick 2
wait_for "popover shown by Settings" popover_window
node "$here/drive.mjs" settings "http://127.0.0.1:$cdp_port"
xdotool key Escape
wait_for "popover hidden by Escape again" popover_hidden
click_icon
wait_for "popover shown before the unsaved choice" popover_window
# A right click while it is shown leaves it shown: the menu comes and goes over it.
open_menu
popover_window >/dev/null || { echo "FAILED: the menu hid the popover"; exit 1; }
xdotool key Escape
wait_for "the menu closed over the popover" bash -c \
  "[ \$(xdotool search --onlyvisible --class tandrel | wc -l) -eq 2 ]"
popover_window >/dev/null || { echo "FAILED: closing the menu hid the popover"; exit 1; }

# Pages released so far (the menu's steps above may have seen one go).
released() { grep -cF "tandrel::app: Popover page released" "$work/tandrel.log" || true; }
released_before=$(released)
unsaved="~zod/work"
node "$here/drive.mjs" type "http://127.0.0.1:$cdp_port" "$unsaved"
click_icon
wait_for "popover hidden after a second click" popover_hidden

# Two release delays later the page with the unsaved choice is still there.
sleep 6
[ "$(released)" -eq "$released_before" ] ||
  { echo "FAILED: the page was released with an unsaved choice"; exit 1; }
click_icon
wait_for "popover shown with the page kept" popover_window
node "$here/drive.mjs" untype "http://127.0.0.1:$cdp_port" "$unsaved"
click_icon
wait_for "popover hidden again" popover_hidden
released_since() { [ "$(released)" -gt "$released_before" ]; }
wait_for "the hidden popover's page released" released_since
released_ms=$(date +%s%3N)
printf 'Written while the popover had no page.\n' >"$notes/Work/Written while hidden.md"
wait_for "the new note sent" grep -qF "tandrel::activity: ↑ Updated Written while hidden.md" \
  "$work/tandrel.log"
click_icon
wait_for "popover shown again" popover_window
node "$here/drive.mjs" reopened "http://127.0.0.1:$cdp_port" "$released_ms" "$ship_url" \
  "Written while hidden.md"
node "$here/drive.mjs" quit "http://127.0.0.1:$cdp_port"
(sleep 30 && kill -9 "$app_pid" 2>/dev/null) &
timer=$!
status=0
wait "$app_pid" || status=$?
kill "$timer" 2>/dev/null || true
echo "tandrel exited with $status"
[ "$status" -eq 0 ] || { echo "FAILED: Quit should exit 0"; exit 1; }

# quit_app: Quit from the page and expect exit code 0.
quit_app() {
  node "$here/drive.mjs" quit "http://127.0.0.1:$cdp_port"
  local status=0
  (sleep 30 && kill -9 "$app_pid" 2>/dev/null) &
  local timer=$!
  wait "$app_pid" || status=$?
  kill "$timer" 2>/dev/null || true
  [ "$status" -eq 0 ] || { echo "FAILED: Quit exited with $status, not 0"; exit 1; }
}

# While the app is stopped another user edits a note; the next start
# connects with the keyring's code by itself and brings the edit down.
cafe="$notes/Journal – Tagebuch/Café über Straße.md"
ship_update "~zod" "~zod/journal" "Journal – Tagebuch/Café über Straße.md" $'Written while the app was stopped.\n'
cdp_port=$(free_port)
session_start_app "$build" "$work/config.json" QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$cdp_port"
wait_for "auto-connect at start" grep -qF "tandrel::app: Auto-connecting with saved credentials" \
  "$work/tandrel.log"
wait_for "the note written meanwhile on disk" grep -qxF "Written while the app was stopped." "$cafe"
wait_for "sync started after the restart" grep -qF "tandrel::activity: Sync started" \
  "$work/tandrel.log"
# The first opening from the menu's Settings: the page is made and shows the
# settings view, connected, with the notebooks.
menu_pick 2
wait_for "popover shown by Settings after the restart" popover_window
wait_for "remote debugging port open again" bash -c "exec 3<>/dev/tcp/127.0.0.1/$cdp_port"
node "$here/drive.mjs" settings "http://127.0.0.1:$cdp_port"
node "$here/drive.mjs" kept "http://127.0.0.1:$cdp_port" "$ship_code"
import -window root "$shots/popover-kept.png"
echo "screenshot: $shots/popover-kept.png"
# Quit from the menu.
menu_pick 4
status=0
(sleep 30 && kill -9 "$app_pid" 2>/dev/null) &
timer=$!
wait "$app_pid" || status=$?
kill "$timer" 2>/dev/null || true
[ "$status" -eq 0 ] || { echo "FAILED: the menu's Quit exited with $status, not 0"; exit 1; }
! grep -qF "$ship_code" "$work/tandrel.log" || { echo "FAILED: the log shows the code"; exit 1; }

# A locked keyring: the start says so once, beside Connect too, and sends nothing.
dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login \
  >/dev/null
# This time the desktop asks for dark windows (its portal's appearance setting).
# A line written to it is the user switching the desktop's scheme.
mkfifo "$work/portal.in"
"$build/tests/fake_portal" 1 <"$work/portal.in" >"$work/portal.out" 2>"$work/portal.log" &
session_pids+=($!)
exec 4>"$work/portal.in"
wait_for "the desktop portal on the bus" grep -qx ready "$work/portal.out"
cdp_port=$(free_port)
session_start_app "$build" "$work/config.json" QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$cdp_port"
locked="Auto-connect failed: The desktop keyring is locked: unlock it to use the access code kept there"
wait_for "the locked keyring told" grep -qF "$locked" "$work/tandrel.log"
click_icon
wait_for "popover shown with the keyring locked" popover_window
wait_for "remote debugging port open with the keyring locked" \
  bash -c "exec 3<>/dev/tcp/127.0.0.1/$cdp_port"
node "$here/drive.mjs" locked "http://127.0.0.1:$cdp_port"
node "$here/drive.mjs" scheme "http://127.0.0.1:$cdp_port" dark
import -window root "$shots/popover-locked.png"
echo "screenshot: $shots/popover-locked.png"
# The user switches the desktop to light: the page follows at once.
echo 2 >&4
node "$here/drive.mjs" scheme "http://127.0.0.1:$cdp_port" light
[ "$(grep -cF "$locked" "$work/tandrel.log")" -eq 1 ] || { echo "FAILED: told more than once"; exit 1; }
! grep -qF "Connecting to" "$work/tandrel.log" || { echo "FAILED: connected without a code"; exit 1; }
quit_app
echo "PASSED"
