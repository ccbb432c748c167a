#!/usr/bin/env bash
# Reads beside each other and beside writes, and what a record costs as the books grow, for
# builds taking turns on the same data.
#
#   bench/readers.sh LABEL=BINARY:TEMPLATES [LABEL=BINARY:TEMPLATES ...]
#   PARTS="mixed small records readers" ROUNDS=2 DURATION=10s DATA=DIR (default: a temporary
#   folder; the seeded files x1.db, x10.db, x100.db are kept there and reused) READERS="1 2 4 8"
#
# Data from the repository's generator (bench/models; files of another tool may be put in DATA
# under those names): 1x = 1,000 customers, 5,000 orders, 3,000 invoices; 10x and 100x ten and
# a hundred times that (the 100x file only for PARTS records). Each build runs
# on its own fresh copy of the file (a build that adds indexes adds them at its start).
#   mixed    10x: 32 connections asking small pages (a random customer's page and a random
#            order's page, in turn) while 16 others read GET /orders: the small pages' p50, p99
#            and req/s, and the list's req/s
#   small    10x: the small pages alone, 32 connections: p50, p99, req/s
#   records  1x and 100x: a customer's page, an order's page, a line added to a draft order and
#            an invoice paid, one request at a time (bench/readers/records.py, 200 each): the
#            median in ms at each scale and the ratio 100x / 1x
#   readers  10x: GET /ledger/trial-balance and GET /customers?search=acme at 32 connections,
#            with DB_READERS set to each of READERS (the first build only; later builds once,
#            with their own setting)
# SERVER_ENV="NAME=VALUE ..." is given to every server started.
# Rounds alternate the builds; every line is printed as measured, with the load average. Only
# 127.0.0.1 is used; every server is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
PARTS=${PARTS:-"mixed small records readers"}
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-10s}
READERS=${READERS:-"1 2 4 8"}
SERVER_ENV=${SERVER_ENV:-}
PASSWORD=${PASSWORD:-bench-admin}  # admin's password in the data
(($#)) || { echo "usage: bench/readers.sh LABEL=BINARY:TEMPLATES ..." >&2; exit 2; }
bench_setup
here=$(pwd)

work=$BENCH_TMP
pid=
stop() {
  if [[ -n $pid ]]; then bench_stop "$pid" || true; fi
  pid=
}

data=${DATA:-$work}
mkdir -p "$data"
seed() {  # scale
  local n=$1
  [[ -f "$data/x$n.db" ]] && return
  DATA='' bench_data "$data/x$n.db" "$n" "$PASSWORD"
}

# Starts a build on a fresh copy of the scale's data; sets url and cookie.
start() {  # spec scale [env...]
  local spec=$1 scale=$2
  shift 2
  local binary templates
  binary=$(realpath "${spec%%:*}")
  templates=$(realpath "${spec#*:}")
  rm -rf "$work/run" && mkdir -p "$work/run"
  cp "$data/x$scale.db" "$work/run/ostrell.db"
  ln -s "$templates" "$work/run/templates"
  # shellcheck disable=SC2086
  bench_start "$work/run" "$binary" SESSION_KEY=bench-readers-session-key \
    ADMIN_PASSWORD="$PASSWORD" $SERVER_ENV "$@"
  pid=$BENCH_PID
  port=$BENCH_PORT
  url=$BENCH_URL
  cookie=$(bench_login "$url" "$PASSWORD")
}

small_lua() {  # customers orders
  cat >"$work/small.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  local path
  if n % 2 == 0 then path = "/customers/" .. math.random(1, $1)
  else path = "/orders/" .. math.random(1, $2) end
  return wrk.format("GET", path, { ["Cookie"] = "$cookie" })
end
LUA
}

# "p50_ms p99_ms req/s" from wrk --latency output.
latency() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v
    }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "%8.1f %8.1f %8.0f%s", p50, p99, rps, bad ? " non-2xx " bad : "" }'
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

for part in $PARTS; do
  case $part in
    mixed | small | readers) seed 10 ;;
    records) seed 1; seed 100 ;;
    *) echo "readers: unknown part $part" >&2; exit 2 ;;
  esac
done
customers10=$(sqlite3 "$data/x10.db" "SELECT MAX(id) FROM customers" 2>/dev/null || echo 0)
orders10=$(sqlite3 "$data/x10.db" "SELECT MAX(id) FROM orders" 2>/dev/null || echo 0)

for round in $(seq "$ROUNDS"); do
  for part in $PARTS; do
    first=1
    for arg in "$@"; do
      label=${arg%%=*}
      spec=${arg#*=}
      case $part in
        mixed)
          start "$spec" 10
          small_lua "$customers10" "$orders10"
          wrk -t4 -c16 -d"$DURATION" --timeout 30s -H "Cookie: $cookie" "$url/orders" \
            >"$work/orders.out" &
          lists=$!
          small=$(wrk -t4 -c32 -d"$DURATION" --timeout 30s --latency -s "$work/small.lua" "$url/" |
            latency)
          wait "$lists"
          orders=$(awk '/^Requests\/sec:/ { printf "%.1f", $2 }' "$work/orders.out")
          printf 'round %s mixed   %-6s small p50/p99/rps %s   /orders rps %s   load %s\n' \
            "$round" "$label" "$small" "$orders" "$(load)"
          stop ;;
        small)
          start "$spec" 10
          small_lua "$customers10" "$orders10"
          small=$(wrk -t4 -c32 -d"$DURATION" --timeout 30s --latency -s "$work/small.lua" "$url/" |
            latency)
          printf 'round %s small   %-6s p50/p99/rps %s   load %s\n' "$round" "$label" "$small" "$(load)"
          stop ;;
        records)
          line="round $round records $label"
          for scale in 1 100; do
            start "$spec" "$scale"
            out=$(python3 bench/readers/records.py "$port" "$work/run/ostrell.db" 200)
            stop
            for route in customer order line pay; do
              ms=$(awk -v r=$route '$1 == r { print $2 }' <<<"$out")
              eval "ms_${route}_$scale=$ms"
            done
          done
          for route in customer order line pay; do
            a=$(eval echo "\$ms_${route}_1")
            b=$(eval echo "\$ms_${route}_100")
            line+=$(printf '   %s %.2f/%.2f ms (x%.2f)' "$route" "$a" "$b" \
              "$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')")
          done
          echo "$line   load $(load)" ;;
        readers)
          counts=$READERS
          ((first)) || counts=default
          for n in $counts; do
            if [[ $n == default ]]; then start "$spec" 10; else start "$spec" 10 DB_READERS="$n"; fi
            trial=$(wrk -t4 -c32 -d"$DURATION" --timeout 30s --latency -H "Cookie: $cookie" \
              "$url/ledger/trial-balance" | latency)
            search=$(wrk -t4 -c32 -d"$DURATION" --timeout 30s --latency -H "Cookie: $cookie" \
              "$url/customers?search=acme" | latency)
            printf 'round %s readers %-6s DB_READERS=%-7s trial p50/p99/rps %s   search p50/p99/rps %s   load %s\n' \
              "$round" "$label" "$n" "$trial" "$search" "$(load)"
            stop
          done ;;
      esac
      first=0
    done
  done
done
cd "$here"
