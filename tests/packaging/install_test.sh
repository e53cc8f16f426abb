#!/usr/bin/env bash
# `cmake --install` into a fresh prefix, as a user installs to ~/.local: the
# programs, the desktop entry and its icon, and a user unit that starts the
# installed program. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

if ! out=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
  echo "cmake --install failed:"
  echo "$out"
  exit 1
fi
fail=0
expect() {
  if [ ! -e "$prefix/$1" ]; then
    echo "missing: $1"
    fail=1
  fi
}
expect bin/tandrel
expect share/systemd/user/tandrel.service
if [ -e "$build/tandrel-desktop" ]; then
  expect bin/tandrel-desktop
  expect share/applications/app.tandrel.Tandrel.desktop
  expect share/icons/hicolor/48x48/apps/app.tandrel.Tandrel.png
  grep -qx 'Icon=app.tandrel.Tandrel' "$prefix/share/applications/app.tandrel.Tandrel.desktop" ||
    { echo "the desktop entry names another icon"; fail=1; }
fi
unit="$prefix/share/systemd/user/tandrel.service"
if [ -e "$unit" ] && ! grep -qx "ExecStart=$prefix/bin/tandrel sync" "$unit"; then
  echo "the unit does not start the installed program: $(grep ExecStart "$unit")"
  fail=1
fi
"$prefix/bin/tandrel" --version >/dev/null || { echo "the installed program does not run"; fail=1; }
exit "$fail"
