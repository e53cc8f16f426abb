#!/usr/bin/env bash
# The Debian package as a user gets it: made by cpack from an already built
# tree, installed with apt (its dependencies checked), the installed program
# run against the simulated ship, then removed. Also checks that the
# package's Depends name the package of every library the installed programs
# link. Needs root or passwordless sudo, and changes the machine's packages
# for as long as it runs; it refuses to run when tandrel is already installed.
# Usage: deb_test.sh BUILD_DIR   (a configured and built tree holding devship)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:?usage: deb_test.sh BUILD_DIR}" && pwd)"

say() { printf 'deb_test: [%3d s] %s\n' "$SECONDS" "$*"; }
fail() {
  echo "deb_test: FAILED: $*" >&2
  exit 1
}

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null ||
    fail "installing the package needs root or passwordless sudo; run this as root (scripts/test does in CI)"
  sudo_cmd=(sudo -n)
fi
export DEBIAN_FRONTEND=noninteractive
apt_get() { "${sudo_cmd[@]}" apt-get -q -o DPkg::Lock::Timeout=300 "$@"; }
# Running: not exited, nor exited and waiting to be reaped.
alive() { [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]; }
installed() { dpkg-query -W -f='${Status}' tandrel 2>/dev/null | grep -q "install ok installed"; }

[ -x "$build/devship" ] || fail "$build/devship is not built"

# One run at a time on this machine: another worktree's run would remove the
# package under this one.
lock="${TMPDIR:-/tmp}/tandrel-deb-test.lock"
exec 9>>"$lock"
flock -w 900 9 || fail "another deb_test.sh holds $lock"
installed && fail "a tandrel package is already installed; remove it first (apt-get remove tandrel)"

work="$(mktemp -d)"
added=0 sync_pid="" devship_pid=""
cleanup() {
  local status=$? pid
  for pid in "$sync_pid" "$devship_pid"; do
    [ -n "$pid" ] || continue
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Whatever state an interrupted install left it in.
  if [ "$added" -eq 1 ] && dpkg-query -s tandrel >/dev/null 2>&1; then
    apt_get remove -y tandrel >/dev/null 2>&1 || echo "deb_test: could not remove tandrel" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the package --------------------------------------------------------------
out=$(cd "$build" && cpack -G DEB 2>&1) || { echo "$out"; fail "cpack -G DEB"; }
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$out" | tail -n1)
[ -f "$deb" ] || { echo "$out"; fail "cpack named no .deb"; }
say "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
depends=$(dpkg-deb -f "$deb" Depends)
say "Depends: $depends"

# Sorted package names in Depends, versions, architectures and alternatives
# aside.
declared=$(tr ',|' '\n' <<<"$depends" | sed 's/(.*)//; s/:.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u)

added=1
out=$(apt_get install -y "$deb" 2>&1) || { echo "$out"; fail "apt-get install $deb"; }
installed || fail "dpkg does not list tandrel as installed after apt-get install"
version=$(/usr/bin/tandrel --version) || fail "/usr/bin/tandrel --version"
[ "$version" = "tandrel $(dpkg-deb -f "$deb" Version)" ] ||
  fail "/usr/bin/tandrel --version says \"$version\" in package version $(dpkg-deb -f "$deb" Version)"
say "installed; /usr/bin/tandrel --version: $version"

# --- its dependencies ---------------------------------------------------------
# Only the libraries each program names itself (NEEDED): the others come with
# their packages. Resolved by ldd, their owners asked of dpkg in one go (each
# query reads the whole package database), under /lib and /usr/lib alike
# (Debian 12 registers some files under one, some under the other).
programs=(/usr/bin/tandrel)
[ -e "$build/tandrel-desktop" ] && programs+=(/usr/bin/tandrel-desktop)
needs=()  # "program library path"
paths=()
for program in "${programs[@]}"; do
  [ -e "$program" ] || fail "$program is not in the package"
  ldd_out=$(ldd "$program")
  grep -q 'not found' <<<"$ldd_out" && { echo "$ldd_out"; fail "$program: libraries not found"; }
  for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" { print $3 }' <<<"$ldd_out")
    [ -n "$path" ] || fail "$program: ldd does not resolve $lib"
    needs+=("${program##*/} $lib $path")
    paths+=("/usr/lib/${path#*/lib/}" "/lib/${path#*/lib/}")
  done
done
declare -A owner  # library file name -> package
while read -r line; do
  [[ $line == diversion* ]] && continue
  owner[${line##*/}]=${line%%:*}
done < <(dpkg-query -S "${paths[@]}" 2>/dev/null || true)
# A shlibs file may name a virtual package the owner provides (libspdlog1.10
# provides libspdlog1.10-fmt9, for the fmt it was built with).
declare -A also  # package -> the packages it provides
while read -r pkg rest; do
  also[$pkg]=$rest
done < <(dpkg-query -W -f='${Package} ${Provides}\n' "${owner[@]}" | sed 's/([^)]*)//g; s/,/ /g')
declare -A declared_set linked
for name in $declared; do declared_set[$name]=1; done
missing=()
for need in "${needs[@]}"; do
  read -r program lib path <<<"$need"
  pkg=${owner[${path##*/}]:-}
  [ -n "$pkg" ] || fail "$program: no package owns $path ($lib)"
  linked[$program]+="$pkg"$'\n'
  covered=0
  for name in "$pkg" ${also[$pkg]:-}; do
    [ -n "${declared_set[${name%%:*}]:-}" ] && covered=1
  done
  [ "$covered" -eq 1 ] || missing+=("$pkg ($lib, $program)")
done
for program in "${programs[@]}"; do
  name=${program##*/}
  say "$name links $(grep -c "^$name " < <(printf '%s\n' "${needs[@]}")) libraries from:" \
    "$(sort -u <<<"${linked[$name]%$'\n'}" | tr '\n' ' ')"
done
[ ${#missing[@]} -eq 0 ] || fail "Depends lacks: ${missing[*]}"
say "Depends covers every library both programs link"

# --- the installed program syncs ----------------------------------------------
home="$work/home"
mkdir -p "$home/.config" "$home/.local/share" "$home/.local/state" "$home/.cache" "$work/run"
chmod 700 "$work/run"
code=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
DEVSHIP_CODE="$code" "$build/devship" --port 0 --ship '~zod' \
  --seed "$root/tools/devship/seeds/sample.json" >"$work/devship.out" 2>"$work/devship.log" &
devship_pid=$!
url=""
for _ in $(seq 100); do
  url=$(head -n1 "$work/devship.out" 2>/dev/null || true)
  [ -n "$url" ] && break
  alive "$devship_pid" || { cat "$work/devship.log" >&2; fail "devship exited"; }
  sleep 0.1
done
[ -n "$url" ] || fail "devship did not print its URL"

(
  umask 077
  cat >"$work/config.json" <<JSON
{
  "ship_url": "$url",
  "access_code": "$code",
  "sync_dir": "$work/Notes",
  "selected_notebooks": ["~zod/work"],
  "sync_on_launch": false
}
JSON
)
# SIGINT reaches it as from a terminal (a script's background jobs ignore it).
private_env=(env -i --default-signal=INT PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config"
  XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/run" TANDREL_LOG=tandrel=info)
"${private_env[@]}" /usr/bin/tandrel sync --config "$work/config.json" >"$work/sync.log" 2>&1 &
sync_pid=$!
note="$work/Notes/Work/Welcome.md"
for _ in $(seq 300); do
  grep -q "Sync started" "$work/sync.log" && [ -f "$note" ] && break
  alive "$sync_pid" || { cat "$work/sync.log"; fail "tandrel sync exited early"; }
  sleep 0.1
done
grep -q "Sync started" "$work/sync.log" || { cat "$work/sync.log"; fail "no 'Sync started' in 30 s"; }
[ -f "$note" ] || { cat "$work/sync.log"; fail "$note was not written"; }
grep -q "This notebook lives on the simulated ship" "$note" || fail "$note holds another text"
say "tandrel sync: started, $(find "$work/Notes" -name '*.md' | wc -l) notes on disk"

status=$("${private_env[@]}" /usr/bin/tandrel status --config "$work/config.json") ||
  fail "tandrel status: $status"
# Settled after the first sync, or still sending what it found.
grep -Eq "^(In sync|Syncing) with ~zod at $url" <<<"$status" || { echo "$status"; fail "tandrel status"; }
say "tandrel status: $(head -n1 <<<"$status")"

kill -INT "$sync_pid"
for _ in $(seq 200); do
  alive "$sync_pid" || break
  sleep 0.1
done
alive "$sync_pid" && { cat "$work/sync.log"; fail "tandrel sync still runs 20 s after SIGINT"; }
rc=0
wait "$sync_pid" || rc=$?
sync_pid=""
[ "$rc" -eq 0 ] || { cat "$work/sync.log"; fail "tandrel sync exited $rc after SIGINT"; }
say "tandrel sync: exit 0 after SIGINT"

# --- removal --------------------------------------------------------------------
out=$(apt_get remove -y tandrel 2>&1) || { echo "$out"; fail "apt-get remove tandrel"; }
installed && fail "dpkg still lists tandrel after apt-get remove"
[ ! -e /usr/bin/tandrel ] || fail "/usr/bin/tandrel is still there after apt-get remove"
say "removed; /usr/bin/tandrel is gone"
