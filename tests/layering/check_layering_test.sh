#!/usr/bin/env bash
# scripts/check-layering on small trees of its own: a sound tree passes, and
# each kind of wrong include fails with its file, line and folders named.
# Last, the repository itself passes.
# Usage: check_layering_test.sh   (from anywhere)
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
check="$repo/scripts/check-layering"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A tree: base/ at the bottom, low/ with two rooms inside it (which may
# include base/ as low/ may), and top/ above them.
make_tree() {
  rm -rf "$work/t" && mkdir -p "$work/t/src"/{base,low/a,low/b,top,ui}
  cat >"$work/t/src/layers.txt" <<'EOF'
# folder  may include
base
low       base
low/a
low/b     low/a
top       low ui
ui        Qt
EOF
  printf '#pragma once\n' >"$work/t/src/base/x.hpp"
  printf '#pragma once\n#include "base/x.hpp"\n' >"$work/t/src/low/a/a.hpp"
  printf '#include "low/b/b.hpp"\n#include "low/a/a.hpp"\n#include <vector>\n' >"$work/t/src/low/b/b.cpp"
  printf '#pragma once\n#include "low/a/a.hpp"\n' >"$work/t/src/low/b/b.hpp"
  printf '#include "low/b/b.hpp"\n#include "../ui/w.hpp"\n#include <sys/stat.h>\n' >"$work/t/src/top/t.cpp"
  printf '#pragma once\n#include <QWidget>\n' >"$work/t/src/ui/w.hpp"
}

# expect NAME STATUS TEXT: the check's status on the tree, and a text its
# output must hold ("" for none).
expect() {
  local name="$1" want="$2" text="$3" out status
  out="$("$check" "$work/t" 2>&1)"
  status=$?
  if [ "$status" -ne "$want" ] || { [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; }; then
    echo "FAIL: $name (status $status, wanted $want${text:+ and \"$text\"}):"
    sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

make_tree
expect "a sound tree passes" 0 ""

make_tree
printf '#include "low/b/b.hpp"\n' >>"$work/t/src/low/a/a.hpp"
expect "an include up a room fails" 1 \
  'src/low/a/a.hpp:3: low/a may not include low/b ("low/b/b.hpp")'

make_tree
printf '#include "top/t.hpp"\n' >>"$work/t/src/low/b/b.cpp"
expect "an include of a folder above the enclosing one fails" 1 \
  'src/low/b/b.cpp:4: low/b may not include top ("top/t.hpp")'

make_tree
mkdir -p "$work/t/src/low/c"
printf 'low/c     low/a\n' >>"$work/t/src/layers.txt"
printf '#include "low/b/b.hpp"\n' >"$work/t/src/low/c/c.cpp"
expect "an include sideways between rooms fails" 1 \
  'src/low/c/c.cpp:1: low/c may not include low/b ("low/b/b.hpp")'

make_tree
printf '#include "../b/b.hpp"\n' >>"$work/t/src/low/a/a.hpp"
expect "a relative include is judged where it leads" 1 \
  'low/a may not include low/b ("low/b/b.hpp")'

make_tree
printf '#include <QString>\n' >>"$work/t/src/low/b/b.hpp"
expect "Qt outside the folders allowed it fails" 1 \
  'src/low/b/b.hpp:3: low/b includes no Qt (<QString>)'

make_tree
mkdir -p "$work/t/src/extra"
expect "a folder without a line fails" 1 "src/extra: extra has no line"

make_tree
sed 's/^low\/a$/low\/a     low\/b/' "$work/t/src/layers.txt" >"$work/t/src/layers.txt.new"
mv "$work/t/src/layers.txt.new" "$work/t/src/layers.txt"
expect "a table with a cycle fails" 1 "the table allows a cycle"

make_tree
printf 'top       low\n' >>"$work/t/src/layers.txt"
expect "a folder with two lines fails" 1 "top has a second line"

make_tree
sed -i 's/^low\/b     low\/a$/low\/b     low\/a low\/nowhere/' "$work/t/src/layers.txt"
expect "an unknown folder on a line fails" 1 "low/b may include low/nowhere, which has no line"

out="$("$check" "$repo" 2>&1)" || { echo "FAIL: the repository:"; sed 's/^/  /' <<<"$out"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
