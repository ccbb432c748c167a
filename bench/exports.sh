#!/usr/bin/env bash
# The downloads of a 10x list (the journal unless LIST says another): the time of one (CSV,
# XLSX, and for the journal the plain-text journal) beside the list's page itself as the floor,
# and the server's peak resident memory while CONNECTIONS clients download at once.
#
#   bench/exports.sh [BINARY [TEMPLATES]]     (default build/ostrell and templates/)
#   LIST=/ledger/journal (or /orders, /invoices, /customers, a report such as
#   /reports/income-statement?from=2025-01-01&to=2025-12-31)
#   ACCOUNT=1000: the ledger of the account of that code (/ledger/accounts/ID) in place of LIST
#   CONNECTIONS=64 DURATION=20s RUNS=5 FORMATS="csv xlsx ledger" (no ledger but for the journal)
#   SCALE=10 (the data generator's, bench/models)  DATA=FILE (that database instead)
#
# Prints per route: the median time of RUNS downloads one after another on an idle server
# (curl's time_total), its ratio to the page's, the body's size, and, from a fresh server per
# route, the requests wrk completed with CONNECTIONS connections for DURATION and the peak
# resident memory (VmHWM) meanwhile. Only 127.0.0.1 is used; every server is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
BINARY=$(realpath "${1:-build/ostrell}")
TEMPLATES=$(realpath "${2:-templates}")
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-20s}
RUNS=${RUNS:-5}
LIST=${LIST:-/ledger/journal}
default_formats="csv xlsx"
[[ $LIST == /ledger/journal && -z ${ACCOUNT:-} ]] && default_formats="csv xlsx ledger"
FORMATS=${FORMATS:-$default_formats}
SCALE=${SCALE:-10}
PASSWORD=${PASSWORD:-bench-admin}  # admin's password in the data (DATA= made by another tool)

bench_setup
work=$BENCH_TMP
bench_data "$work/data.db" "$SCALE" "$PASSWORD"
pid=
if [[ -n ${ACCOUNT:-} ]]; then
  [[ $ACCOUNT =~ ^[0-9]+$ ]] || { echo "ACCOUNT is an account code (digits): $ACCOUNT" >&2; exit 2; }
  LIST=/ledger/accounts/$(sqlite3 "$work/data.db" "SELECT id FROM gl_accounts WHERE code = '$ACCOUNT'")
  lines=$(sqlite3 "$work/data.db" "SELECT count(*) FROM journal_lines l JOIN gl_accounts a ON a.id = l.account_id WHERE a.code = '$ACCOUNT'")
  printf '# the ledger of %s: %s lines
' "$ACCOUNT" "$lines"
fi

start() {
  [[ -n $pid ]] && { bench_stop "$pid" || true; }
  rm -rf "$work/run" && mkdir -p "$work/run"
  cp "$work/data.db" "$work/run/ostrell.db"
  ln -s "$TEMPLATES" "$work/run/templates"
  bench_start "$work/run" "$BINARY" ADMIN_PASSWORD="$PASSWORD"
  pid=$BENCH_PID
  url=$BENCH_URL
  cookie=$(bench_login "$url" "$PASSWORD")
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf '# %s on %s; %s connections for %s; load %s\n' "$LIST" "${DATA:-the ${SCALE}x data}" "$CONNECTIONS" \
  "$DURATION" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %9s %7s %10s %9s %8s\n' route time_ms ratio bytes requests peak_MB
floor=
for format in page $FORMATS; do
  route=$LIST
  sep='?'
  [[ $LIST == *\?* ]] && sep='&'
  [[ $format != page ]] && route="$LIST${sep}format=$format"
  start
  size=$(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: $cookie" "$url$route")
  time=$(for _ in $(seq "$RUNS"); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: $cookie" "$url$route"
  done | median | awk '{printf "%.1f", $1 * 1000}')
  [[ -z $floor ]] && floor=$time
  ratio=$(awk -v t="$time" -v f="$floor" 'BEGIN {printf "%.2f", t / f}')
  start
  requests=$(wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --timeout 120s -H "Cookie: $cookie" \
    "$url$route" | awk '/requests in/ {print $1}')
  peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
  printf '%-28s %9s %7s %10s %9s %8s\n' "$route" "$time" "$ratio" "$size" "$requests" "$peak"
done
