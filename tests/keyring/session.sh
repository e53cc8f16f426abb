#!/usr/bin/env bash
# Inside a private session bus: starts gnome-keyring's Secret Service with a
# fresh home, unlocked (a password on its standard input makes and unlocks
# the login collection) or locked (none made, nothing to unlock it), then
# runs the command. The daemon ends with the bus.
# Usage: session.sh unlocked|locked COMMAND...
set -euo pipefail
state=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY TANDREL_KEYRING
if [ "$state" = unlocked ]; then
  printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
else
  gnome-keyring-daemon --start --components=secrets </dev/null >/dev/null 2>&1
fi
# The service name is taken once the daemon answers.
for _ in $(seq 50); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; then
    "$@"
    exit
  fi
  sleep 0.1
done
echo "FAILED: gnome-keyring-daemon did not take org.freedesktop.secrets"
exit 1
