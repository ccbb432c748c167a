#!/usr/bin/env bash
# The soak: the real server (Release, scripts/build) under a long mixed load of reads and
# chained writes on generated data, watched for 5xx answers, memory growth and death.
#
#   bench/soak.sh                                   30 minutes, 64 connections, the 10x data
#   DURATION=60s SCALE=1 INTERVAL=10s MEMORY_GOAL=none bench/soak.sh
#                                                   the short form that scripts/test runs: its
#                                                   fault checks, its memory shown, not judged
#
#   DURATION     how long the load runs: 30m (default), 90s, 1h or plain seconds
#   CONNECTIONS  keep-alive connections, one driver thread each (default 64)
#   SCALE        the data generator's scale (bench/models; default 10: 10,000 customers,
#                50,000 orders, 30,000 invoices, 67,000 journal entries)
#   INTERVAL     a table every INTERVAL (default 60s); WARMUP (default: a sixth of the run,
#                at least one INTERVAL) is left out of the memory figure. At 64 connections
#                on the 10x data the server's memory climbs for about five minutes, as the
#                allocator's arenas meet the peak of many large pages built at once, and is
#                flat from then on
#   WRITE_SHARE  the share of requests that are writes (default 0.2)
#   MEMORY_LIMIT the memory goal in percent (default 10): after the warm-up, the server's
#                resident memory must grow by less than MEMORY_LIMIT% (its mean per interval,
#                as the straight line fitted through those means from the first interval after
#                the warm-up to the last: one interval's mean moves by several percent with the
#                big list pages in flight) ...
#   MEMORY_GOAL  ... (fixed, the default), or by less than MEMORY_LIMIT points above the growth
#                of the four full-list pages (customers, orders, invoices, journal) meanwhile
#                (lists): for short runs on small data, where a minute of writes makes those
#                pages a tenth longer and the memory that building them takes grows with them,
#                or not at all (none): the memory is still measured and shown. A minute is
#                the allocator's warm-up, so a short run's memory says little; judge it in a
#                run of the default length
#   SOAK_LOG     also write the driver's whole report to this file
#
# The load driver is bench/soak/soak_driver.cpp (what it sends and checks is said there): it
# logs in once, reuses the cookie on every connection, and keeps a latency histogram per route.
# Every interval it prints the answers, 5xx and other non-2xx/3xx counts, p50/p99 per route,
# and the server's resident memory and thread count. The run fails (exit status 1) on any 5xx,
# on any request not answered as the pages define (a 4xx, a refused write, no answer), when
# the server dies, when its memory grows beyond MEMORY_GOAL (unless it is none), when it does
# not stop cleanly on SIGTERM, or when the data it leaves is inconsistent (ostrell check:
# integrity, foreign keys, journal balance, account balances, order totals, invoice numbers).
#
# The server is spoken to on 127.0.0.1 only and stopped on exit; the data lives in a
# temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

seconds() {  # 30m, 90s, 1h or 42 -> seconds
  local v=$1
  case "$v" in
    *h) v=$((${v%h} * 3600)) ;;
    *m) v=$((${v%m} * 60)) ;;
    *s) v=${v%s} ;;
  esac
  [[ "$v" =~ ^[0-9]+$ && "$v" -gt 0 ]] || { echo "soak: not a duration: $1" >&2; exit 2; }
  echo "$v"
}

DURATION_S=$(seconds "${DURATION:-30m}")
INTERVAL_S=$(seconds "${INTERVAL:-60s}")
default_warmup=$((DURATION_S / 6 > INTERVAL_S ? DURATION_S / 6 : INTERVAL_S))
WARMUP_S=$(seconds "${WARMUP:-${default_warmup}s}")
CONNECTIONS=${CONNECTIONS:-64}
SCALE=${SCALE:-10}
WRITE_SHARE=${WRITE_SHARE:-0.2}
PASSWORD=soak-admin-password

# What scripts/build needs (the benchmarks, the data generator and this driver among it) and
# the sqlite3 tool: the tests' set, as scripts/test runs the soak; a second run installs
# nothing.
scripts/setup test >/dev/null
scripts/build >/dev/null
SERVER=$PWD/build/ostrell
DATAGEN=$PWD/build/bench/models/ostrell_datagen
DRIVER=$PWD/build/bench/soak/soak_driver
for binary in "$SERVER" "$DATAGEN" "$DRIVER"; do
  [[ -x "$binary" ]] || { echo "soak: $binary was not built" >&2; exit 1; }
done

tmp=$BENCH_TMP
db=$tmp/ostrell.db
echo "soak: generating the ${SCALE}x data set" >&2
DATAGEN=$DATAGEN bench_data "$db" "$SCALE" "$PASSWORD"

# The driver reads records by id in 1..count: the generated ids have no gaps.
declare -A COUNT
for table in customers orders invoices journal_entries gl_accounts; do
  read -r count max < <(sqlite3 -separator ' ' "$db" "SELECT COUNT(*), MAX(id) FROM $table")
  [[ "$count" == "$max" ]] || { echo "soak: the ids of $table have gaps" >&2; exit 1; }
  COUNT[$table]=$count
done
sqlite3 "$db" "SELECT id FROM orders WHERE status = 'draft'" >"$tmp/drafts.txt"

bench_start "$tmp" "$SERVER" SESSION_KEY=soak-session-key-of-thirty-two-bytes \
  ADMIN_PASSWORD=$PASSWORD
port=$BENCH_PORT
server_pid=$BENCH_PID

status=0
driver=("$DRIVER" --port "$port" --pid "$server_pid" --duration "$DURATION_S"
  --interval "$INTERVAL_S" --warmup "$WARMUP_S" --connections "$CONNECTIONS"
  --write-share "$WRITE_SHARE" --memory-goal "${MEMORY_GOAL:-fixed}"
  --memory-limit "${MEMORY_LIMIT:-10}" --customers "${COUNT[customers]}"
  --orders "${COUNT[orders]}" --invoices "${COUNT[invoices]}"
  --entries "${COUNT[journal_entries]}" --accounts "${COUNT[gl_accounts]}"
  --drafts "$tmp/drafts.txt")
if [[ -n "${SOAK_LOG:-}" ]]; then
  ADMIN_PASSWORD=$PASSWORD "${driver[@]}" | tee "$SOAK_LOG" || status=1
else
  ADMIN_PASSWORD=$PASSWORD "${driver[@]}" || status=1
fi

# A clean stop: SIGTERM drains the connections and closes the database, status 0.
if kill -0 "$server_pid" 2>/dev/null; then
  server_status=0
  bench_stop "$server_pid" || server_status=$?
  if [[ $server_status != 0 ]]; then
    echo "soak: FAIL: the server stopped with status $server_status" >&2
    status=1
  fi
else
  server_status=0
  bench_stop "$server_pid" || server_status=$?
  echo "soak: FAIL: the server was gone before the stop (status $server_status)" >&2
  status=1
fi
if [[ $status != 0 ]]; then
  echo "soak: the server's log:" >&2
  tail -n 20 "$tmp/server.log" >&2
fi

# What the load left must be whole, as `ostrell check` says: the file, its foreign keys, every
# entry's balance, every account's stored balance, every order's total, every invoice number.
if "$SERVER" check --db "$db" >"$tmp/check.txt" 2>&1; then
  echo "soak: the data is whole: $(cat "$tmp/check.txt")" >&2
else
  echo "soak: FAIL: the books do not hold (ostrell check):" >&2
  cat "$tmp/check.txt" >&2
  status=1
fi
exit $status
