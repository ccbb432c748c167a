#!/usr/bin/env bash
# The memory and the time to first byte of the longest page: CONNECTIONS clients loading the
# 10x journal (GET /ledger/journal) at once, for one or more builds taking turns.
#
#   bench/stream_memory.sh LABEL=BINARY:TEMPLATES [LABEL=BINARY:TEMPLATES ...]
#   CONNECTIONS=64 DURATION=15s ROUNDS=2 ROUTE=/ledger/journal ENCODING=gzip (empty: none)
#   SEED_ARGS (peers/seed.py; the 10x set by default)
#
# Prints per build and round: requests answered, the peak resident memory of the server while
# loaded (VmHWM, which it reaches once and keeps) and its resident memory at the end, and the
# median time to first byte of the page alone (five requests on an idle server).
# Only 127.0.0.1 is used; every server is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-15s}
ROUNDS=${ROUNDS:-2}
ROUTE=${ROUTE:-/ledger/journal}
ENCODING=${ENCODING-gzip}
SEED_ARGS=${SEED_ARGS:-"--customers 10000 --orders 50000 --invoices 30000 --manual-entries 20000"}
SEED=${SEED:-/work/shared/peers/seed.py}
PASSWORD=bench-admin
(($#)) || { echo "usage: bench/stream_memory.sh LABEL=BINARY:TEMPLATES ..." >&2; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck disable=SC2086
python3 "$SEED" "$work/data.db" $SEED_ARGS >/dev/null
headers=()
[[ -n $ENCODING ]] && headers=(-H "Accept-Encoding: $ENCODING")

printf '# %s on %s, %s connections, %s; load %s\n' "$ROUTE" "$SEED_ARGS" "$CONNECTIONS" \
  "${ENCODING:-identity}" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %5s %9s %11s %11s %9s\n' build round requests peak_MB end_MB ttfb_ms
for round in $(seq "$ROUNDS"); do
  for arg in "$@"; do
    label=${arg%%=*}
    pair=${arg#*=}
    binary=$(realpath "${pair%%:*}")
    templates=$(realpath "${pair#*:}")
    dir="$work/run"
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$work/data.db" "$dir/ostrell.db"
    ln -s "$templates" "$dir/templates"
    port=19600
    (cd "$dir" && PORT=$port ADMIN_PASSWORD=$PASSWORD exec "$binary" 2>/dev/null) &
    pid=$!
    url="http://127.0.0.1:$port"
    for _ in $(seq 100); do curl -s -o /dev/null "$url/login" && break; sleep 0.1; done
    cookie=$(curl -s -D - -o /dev/null -d "username=admin&password=$PASSWORD" "$url/login" |
      tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(ostrell-session=[^;]*\).*/\1/p')
    ttfb=$(for _ in 1 2 3 4 5; do
      curl -s -o /dev/null -w '%{time_starttransfer}\n' -H "Cookie: $cookie" "${headers[@]}" "$url$ROUTE"
    done | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}')
    requests=$(wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --timeout 60s -H "Cookie: $cookie" \
      "${headers[@]}" "$url$ROUTE" | awk '/requests in/ {print $1}')
    peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
    end=$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    printf '%-10s %5s %9s %11s %11s %9s\n' "$label" "$round" "$requests" "$peak" "$end" "$ttfb"
  done
done
