#!/usr/bin/env bash
# The keyring tests against a real Secret Service: gnome-keyring in a private
# session bus, first unlocked, then with no collection unlocked, then
# unlocked and locked again once it holds a code. Needs no
# display and runs as root. Exit 77 (skipped) when the tools are missing.
# Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian: dbus, gnome-keyring; scripts/install-deps)"
    exit 77
  fi
done
# GLib keeps its type system and the bus connection until exit on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
tests="$build/tests/keyring_tests"
dbus-run-session -- bash "$here/session.sh" unlocked "$tests" --gtest_filter='Keyring.*'
dbus-run-session -- bash "$here/session.sh" locked "$tests" --gtest_filter='LockedKeyring.*'
# Unlocked, then locked by the test itself once it holds a code.
dbus-run-session -- bash "$here/session.sh" unlocked "$tests" --gtest_filter='LockedItem.*'
