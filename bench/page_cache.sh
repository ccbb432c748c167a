#!/usr/bin/env bash
# The database's page cache and memory-mapped I/O, measured on the 10x data: a full scan of
# order_lines (the heaviest read of the list pages and the dashboard) in the sqlite3 shell,
# 30 warm runs per setting after 30 to warm up, settings taking turns, ROUNDS times.
#
#   bench/page_cache.sh [DB]     (default: a fresh 10x database from the data generator,
#                                bench/models; DATA=FILE as DB)
#   SETTINGS as below; ROUNDS=2 SCALE=10
# Prints the median and the fastest run per setting, in ms (the shell's timer has 1 ms steps).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
ROUNDS=${ROUNDS:-2}
db=${1:-${DATA:-}}
bench_setup
if [[ -z $db ]]; then
  db=$BENCH_TMP/large.db
  bench_data "$db" "${SCALE:-10}" bench-admin
fi
query="SELECT count(*), sum(quantity * unit_price) FROM order_lines;"
settings=(
  "PRAGMA cache_size = -2000;"
  "PRAGMA cache_size = -65536;"
  "PRAGMA cache_size = -65536; PRAGMA mmap_size = 268435456;"
  "PRAGMA cache_size = -262144;"
)
run() {
  {
    echo ".output /dev/null"
    echo "$1"
    for _ in $(seq 30); do echo "$query"; done
    echo ".timer on"
    for _ in $(seq 30); do echo "$query"; done
  } | sqlite3 "$db" 2>&1 | awk '/Run Time/ {print $4 * 1000}' | sort -n |
    awk '{a[NR] = $1} END {printf "median %5.1f ms  fastest %5.1f ms", a[int(NR / 2) + 1], a[1]}'
}
echo "# $(du -h "$db" | cut -f1) database; load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  for setting in "${settings[@]}"; do printf '%-60s %s\n' "$setting" "$(run "$setting")"; done
done
