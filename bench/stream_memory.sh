#!/usr/bin/env bash
# The memory and the time to first byte of the longest page: CONNECTIONS clients loading the
# 10x journal (GET /ledger/journal) at once, for one or more builds taking turns.
#
#   bench/stream_memory.sh LABEL=BINARY:TEMPLATES [LABEL=BINARY:TEMPLATES ...]
#   CONNECTIONS=64 DURATION=15s ROUNDS=2 ROUTE=/ledger/journal ENCODING=gzip (empty: none)
#   SCALE=10 (the data generator's, bench/models)  DATA=FILE (that database instead)
#
# Prints per build and round: requests answered, the peak resident memory of the server while
# loaded (VmHWM, which it reaches once and keeps) and its resident memory at the end, and the
# median time to first byte of the page alone (five requests on an idle server).
# Only 127.0.0.1 is used; every server is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-15s}
ROUNDS=${ROUNDS:-2}
ROUTE=${ROUTE:-/ledger/journal}
ENCODING=${ENCODING-gzip}
SCALE=${SCALE:-10}
PASSWORD=${PASSWORD:-bench-admin}  # admin's password in the data (DATA= made by another tool)
(($#)) || { echo "usage: bench/stream_memory.sh LABEL=BINARY:TEMPLATES ..." >&2; exit 2; }

bench_setup
work=$BENCH_TMP
bench_data "$work/data.db" "$SCALE" "$PASSWORD"
headers=()
[[ -n $ENCODING ]] && headers=(-H "Accept-Encoding: $ENCODING")

printf '# %s on %s, %s connections, %s; load %s\n' "$ROUTE" "${DATA:-the ${SCALE}x data}" "$CONNECTIONS" \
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
    bench_start "$dir" "$binary" ADMIN_PASSWORD="$PASSWORD"
    pid=$BENCH_PID
    url=$BENCH_URL
    cookie=$(bench_login "$url" "$PASSWORD")
    ttfb=$(for _ in 1 2 3 4 5; do
      curl -s -o /dev/null -w '%{time_starttransfer}\n' -H "Cookie: $cookie" "${headers[@]}" "$url$ROUTE"
    done | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}')
    requests=$(wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --timeout 60s -H "Cookie: $cookie" \
      "${headers[@]}" "$url$ROUTE" | awk '/requests in/ {print $1}')
    peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
    end=$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
    bench_stop "$pid" || true
    printf '%-10s %5s %9s %11s %11s %9s\n' "$label" "$round" "$requests" "$peak" "$end" "$ttfb"
  done
done
