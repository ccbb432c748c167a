#!/usr/bin/env bash
# The reports' time and the account ledger's memory on the generated 10x data (bench/models).
#
#   bench/reports.sh [BUILD_DIR]      (default: build, built beforehand by scripts/build)
#   SCALE=10 (the data generator's)  DB=FILE or DATA=FILE (use that data instead)
#   RUNS=21 CONNECTIONS=64 DURATION=15s LEDGER=/ledger/accounts/1 PASSWORD=bench-admin
#
# 1. Each report, one request at a time: the median time of RUNS requests (curl's time_total on
#    loopback, the page uncompressed), beside the trivial route's (GET / without a session: the
#    router and the gate's redirect) measured the same way in the same run.
# 2. The ledger of 1000 Cash (LEDGER) with CONNECTIONS clients at once for DURATION (wrk): pages
#    answered, and the server's peak resident memory (VmHWM) and its resident memory at the end.
# Only 127.0.0.1 is used; the server picks its own port (PORT=0) and is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
BUILD_DIR=${1:-build}
RUNS=${RUNS:-21}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-15s}
LEDGER=${LEDGER:-/ledger/accounts/1}
SCALE=${SCALE:-10}
PASSWORD=${PASSWORD:-bench-admin}  # admin's password in the data (DB= made by another tool)

bench_setup
work=$BENCH_TMP
DATA=${DB:-${DATA:-}} bench_data "$work/ostrell.db" "$SCALE" "$PASSWORD"
bench_start "$work" "$(realpath "$BUILD_DIR/ostrell")" ADMIN_PASSWORD="$PASSWORD"
pid=$BENCH_PID
port=$BENCH_PORT
url=$BENCH_URL
cookie=$(bench_login "$url" "$PASSWORD")

# The median of RUNS requests' time_total, in milliseconds.
median_ms() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $2" "$url$1")
  [[ $status == 200 || $status == 303 ]] || { echo "reports: $1 answered $status" >&2; exit 1; }
  for _ in $(seq "$RUNS"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: $2" "$url$1"
  done | sort -n | sed -n "$(((RUNS + 1) / 2))p" | awk '{printf "%.2f", $1 * 1000}'
}

today=$(date +%F)
printf '# %s lines, %s entries; load %s\n' \
  "$(sqlite3 "$work/ostrell.db" 'SELECT COUNT(*) FROM journal_lines')" \
  "$(sqlite3 "$work/ostrell.db" 'SELECT COUNT(*) FROM journal_entries')" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
floor=$(median_ms / "")
printf '%-60s %9s %7s\n' route median_ms ratio
printf '%-60s %9s %7s\n' "GET / (no session)" "$floor" 1.0
for route in "/reports/income-statement" "/reports/income-statement?from=2025-01-01&to=2025-12-31" \
  "/reports/balance-sheet" "/reports/balance-sheet?as_of=2025-06-30" "/ledger/trial-balance" \
  "/ledger/trial-balance?as_of=2025-06-30" "/ledger/accounts/3?from=2025-01-01&to=$today" \
  "$LEDGER"; do
  ms=$(median_ms "$route" "$cookie")
  printf '%-60s %9s %7.1f\n' "GET $route" "$ms" "$(echo "$ms / $floor" | bc -l)"
done

lines=$(curl -s -H "Cookie: $cookie" "$url$LEDGER" | grep -o 'data-line=' | wc -l)
requests=$(wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --timeout 60s -H "Cookie: $cookie" \
  "$url$LEDGER" | awk '/requests in/ {print $1}')
peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
end=$(awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
printf '# %s (%s lines) at %s connections for %s: %s pages, peak %s MB resident, %s MB at the end\n' \
  "$LEDGER" "$lines" "$CONNECTIONS" "$DURATION" "$requests" "$peak" "$end"
