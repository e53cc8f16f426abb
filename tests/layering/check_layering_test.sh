#!/usr/bin/env bash
# scripts/check-layering on small trees: a tree that keeps the rules passes,
# and each kind of upward include fails, naming the file, line and include.
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layering"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree that keeps every rule: each folder includes only what lies below it.
base_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src"/{text,runtime,json,fs,urbit,sync,settings,commands,app,desktop,page,main/shell}
  cd "$work/tree/src"
  echo '#include <string>' >text/utf8.hpp
  echo '#include "text/utf8.hpp"' >json/strict.hpp
  echo '#include "runtime/log.hpp"' >fs/watcher.cpp
  echo '#include "fs/watcher.hpp"' >sync/engine.hpp
  printf '#include "sync/sync_loop.hpp"\n#include "sync/link.hpp"\n' >sync/engine.cpp
  echo '#include "sync/engine.hpp"' >settings/config.cpp
  echo '#include "settings/config.hpp"' >commands/login.cpp
  echo '#include "settings/config.hpp"' >app/app_state.hpp
  echo '#include "app/app_state.hpp"' >desktop/glance.hpp
  printf '#include "desktop/glance.hpp"\n#include "commands/history.hpp"\n' >page/handler.cpp
  printf '#include <QWidget>\n#include "page/handler.hpp"\n' >main/shell/tray.cpp
  cd - >/dev/null
}

# expect NAME FILE LINE [INCLUDE]: FILE (below src/) gets LINE as its last
# line; with INCLUDE the check must fail and name that file and line and
# INCLUDE (or the folder `where`, when set), without it the check must pass.
expect() {
  local name=$1 file=$2 line=$3 include=${4:-}
  base_tree
  mkdir -p "$(dirname "$work/tree/src/$file")"
  printf '%s\n' "$line" >>"$work/tree/src/$file"
  local at="src/$file:$(wc -l <"$work/tree/src/$file"):" out status=0
  [ -n "${where:-}" ] && at="src/$where:"
  out=$("$check" "$work/tree" 2>&1) || status=$?
  if [ -z "$include" ]; then
    [ "$status" -eq 0 ] && return
    echo "FAIL $name: the check refused a tree that keeps the rules:"
  elif [ "$status" -ne 0 ] && grep -F "$at" <<<"$out" | grep -qF "$include"; then
    return
  else
    echo "FAIL $name: exit $status, expected a failure naming $at and $include:"
  fi
  echo "$out" | sed 's/^/  /'
  failures=$((failures + 1))
}

expect "a tree that keeps the rules" page/more.cpp '#include "app/status_board.hpp"'
expect "main may include any folder" main/cli/x.cpp '#include "sync/link.hpp"'
expect "settings below the page" settings/config.cpp '#include "page/handler.hpp"' page/handler.hpp
expect "settings below the commands" settings/credentials.cpp '#include "commands/login.hpp"' \
  commands/login.hpp
expect "a relative include upward" settings/config.cpp '#include "../app/app_state.hpp"' \
  app/app_state.hpp
expect "the app below the desktop" app/status_board.cpp '#include "desktop/glance.hpp"' \
  desktop/glance.hpp
expect "the desktop below the page" desktop/notices.cpp '#include "page/handler.hpp"' page/handler.hpp
expect "fs below sync" fs/watcher.cpp '#include "sync/engine.hpp"' sync/engine.hpp
expect "sync below the settings" sync/engine.cpp '#include "settings/config.hpp"' settings/config.hpp
expect "runtime includes only the text helpers" runtime/log.cpp '#include "json/strict.hpp"' json/strict.hpp
expect "no Qt in the core" desktop/glance.cpp '#include <QIcon>' QIcon
expect "the core does not include the desktop shell" page/handler.cpp \
  '#include "main/shell/bridge.hpp"' main/shell/bridge.hpp
expect "a layer of sync above its own" sync/link.cpp '#include "sync/engine.hpp"' sync/engine.hpp
where=newfolder expect "a new folder needs a rule" newfolder/thing.cpp '#include "text/utf8.hpp"' \
  "no layering rule"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
