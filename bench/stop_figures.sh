#!/usr/bin/env bash
# How long `tandrel sync` takes to end after SIGTERM in each phase, against
# the simulated ship with a large generated notebook: while logging in (the
# ship slowed so the login is under way), while the notebook is read, while
# the initial sync writes files, while a later start catches up, and live.
# Prints figures; asserts nothing about them.
# Usage: bench/stop_figures.sh [BUILD_DIR] [NOTES]   (default: build, 100000)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
notes="${2:-100000}"
work="$(mktemp -d)"
ship_pid=""
cleanup() {
  [ -n "$ship_pid" ] && kill "$ship_pid" 2>/dev/null && wait "$ship_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

code=lidlut-tabwed-pillex-ridrup
DEVSHIP_CODE=$code "$build/devship" --port 0 --ship '~zod' --generate "$notes" --control \
  >"$work/ship.out" 2>"$work/ship.err" &
ship_pid=$!
for _ in $(seq 600); do
  url=$(head -n1 "$work/ship.out" 2>/dev/null || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the simulated ship did not start" >&2; exit 1; }
cat >"$work/config.json" <<EOF
{"ship_url":"$url","access_code":"$code","sync_dir":"$work/Notes","selected_notebooks":["~zod/bench"],"sync_on_launch":false}
EOF

# Starts the program, waits for a log line, sends SIGTERM and prints how
# long the program took to end.
stop_at() {
  local phase=$1 line=$2 log="$work/run.log" pid asked ended
  "$build/tandrel" sync --config "$work/config.json" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 6000); do
    grep -q -- "$line" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if ! grep -q -- "$line" "$log"; then
    echo "$phase: never saw \"$line\"" >&2
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return
  fi
  asked=$(now_ms)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  ended=$(now_ms)
  printf '%-34s %6d ms from SIGTERM to exit\n' "$phase" $((ended - asked))
}

curl -s -o /dev/null -d '' -X POST "$url/~/devship/delay?ms=3000"
stop_at "logging in (ship answers in 3 s)" "Connecting to"
curl -s -o /dev/null -d '' -X POST "$url/~/devship/delay?ms=0"
stop_at "reading $notes notes" "Scrying notes"
# The first sync writes notes as they arrive, then flushes, saves and looks
# the directory over.
stop_at "initial sync writing files" "notes so far"
stop_at "initial sync, the notes all in" "Got $notes notes"
# A first start that completes, then a catch-up to interrupt.
"$build/tandrel" sync --config "$work/config.json" >"$work/first.log" 2>&1 &
first=$!
for _ in $(seq 36000); do
  grep -q "Sync started" "$work/first.log" && break
  sleep 0.05
done
kill -TERM "$first"
wait "$first" 2>/dev/null || true
stop_at "catching up (reconcile)" "Reconcile "
stop_at "live" "Sync started"
