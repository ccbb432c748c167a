#!/usr/bin/env bash
# Measures every GET page of the real server, and adding an order line, on generated data at
# two scales (bench/models: 1x = 1,000 customers, 5,000 orders, ~20,000 lines, 3,000 invoices,
# 2,000 manual entries; 10x = ten times that), with wrk on loopback, logged in as admin.
#
#   bench/pages.sh [BUILD_DIR]          (default: build; builds ostrell and ostrell_datagen)
#   SCALES="1 10" ROUNDS=3 DURATION=3s CONNECTIONS=16 THREADS=2 ROUTES="/orders /orders/{order}"
#   EXTRA_SQL="CREATE INDEX ..." bench/pages.sh   (run on each generated database before the
#                                                 server starts: to try a schema change)
#
# Every route is loaded ROUNDS times at each scale, the scales taking turns, and the best run
# counts. Prints one table: per route requests per second, median and 99th-percentile latency
# at each scale, and the growth of the time per request from the first scale to the last
# (req/s at the first / req/s at the last). With ten times the data, a page that reads all of
# a table may take ten times as long; nothing should grow faster than that. GET /login (a
# template and no query) is the reference: what the server costs without data.
#
# A route that does not answer 200 (a page not built on this branch: 404) is listed with its
# status and not loaded. The write route adds lines to random orders of the data set, so it
# runs after every read. Nothing listens beyond 127.0.0.1; the servers are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
SCALES=${SCALES:-"1 10"}
DURATION=${DURATION:-3s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
PASSWORD=bench-pages-password
DEFAULT_ROUTES="/login / /customers?search= /customers/{customer} /orders /orders?status=draft
/orders/{order} /invoices /invoices/{invoice} /ledger/accounts /ledger/journal
/ledger/journal/{entry} /ledger/trial-balance"
ROUTES=${ROUTES:-$DEFAULT_ROUTES}
WRITE_ROUTE="POST /orders/{order}/lines"

need() {  # command, Debian package
  command -v "$1" >/dev/null && return 0
  echo "pages: installing $2" >&2
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" >/dev/null
  fi
}
need wrk wrk
need sqlite3 sqlite3
need curl curl

if [[ ! -f "$BUILD_DIR/build.ninja" && ! -f "$BUILD_DIR/Makefile" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target ostrell ostrell_datagen >/dev/null
SERVER=$(realpath "$BUILD_DIR/ostrell")
DATAGEN=$(find "$BUILD_DIR" -name ostrell_datagen -type f -perm -u+x | head -n 1)
[[ -x "$SERVER" && -n "$DATAGEN" ]] || { echo "pages: binaries missing" >&2; exit 1; }
DATAGEN=$(realpath "$DATAGEN")

tmp=$(mktemp -d)
server_pids=()
stop_servers() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  server_pids=()
}
cleanup() { stop_servers; rm -rf "$tmp"; }
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A row in the middle of a table, so a detail page shows a typical record.
middle_id() {  # db, table
  sqlite3 "$1" "SELECT id FROM $2 ORDER BY id LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM $2)"
}

# Runs wrk and prints "req/s p50 p99" (latencies in ms).
measure() {  # url, cookie ("" for none), [lua script]
  local out args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s --latency)
  [[ -n "$2" ]] && args+=(-H "Cookie: $2")
  [[ -n "${3:-}" ]] && args+=(-s "$3")
  out=$(wrk "${args[@]}" "$1")
  if grep -q 'Non-2xx or 3xx responses' <<<"$out"; then
    echo "pages: some answers to $1 were not 2xx/3xx:" >&2
    grep 'Non-2xx' <<<"$out" >&2
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f\n", rps, p50, p99 }' <<<"$out"
}

declare -A RESULT  # "<scale>|<route>" -> "req/s p50 p99" or "status N"
declare -A BASE COOKIE MAXORDER PIDS
declare -A ID  # "<scale>|customer" -> a customer id in the middle of that data set, ...

# One server per scale, all running at once, so that every route is measured at each scale
# in turn within the same minute: on a shared machine the load drifts, and alternating the
# scales (best of ROUNDS runs each) keeps that drift out of the growth figure.
for scale in $SCALES; do
  dir="$tmp/x$scale"
  mkdir -p "$dir"
  ln -s "$PWD/templates" "$dir/templates"
  echo "pages: generating the ${scale}x data set" >&2
  ADMIN_PASSWORD=$PASSWORD "$DATAGEN" "$dir/ostrell.db" "$scale" >&2
  db="$dir/ostrell.db"
  [[ -n "${EXTRA_SQL:-}" ]] && sqlite3 "$db" "$EXTRA_SQL"
  for table in customer:customers order:orders invoice:invoices entry:journal_entries; do
    ID["$scale|${table%%:*}"]=$(middle_id "$db" "${table#*:}")
  done
  MAXORDER[$scale]=$(sqlite3 "$db" "SELECT MAX(id) FROM orders")

  port=$(free_port)
  (cd "$dir" && exec env PORT="$port" SESSION_KEY=bench-pages-session-key ADMIN_PASSWORD=$PASSWORD \
    "$SERVER" 2>"$dir/server.log") &
  PIDS[$scale]=$!
  server_pids+=($!)
  base="http://127.0.0.1:$port"
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "$base/login" 2>/dev/null && break
    sleep 0.05
  done
  curl -fs -o /dev/null -c "$dir/jar" --data-urlencode username=admin \
    --data-urlencode "password=$PASSWORD" "$base/login" ||
    { echo "pages: login failed" >&2; exit 1; }
  cookie=$(awk '$6 == "ostrell-session" { print $6 "=" $7 }' "$dir/jar")
  [[ -n "$cookie" ]] || { echo "pages: no session cookie after login" >&2; exit 1; }
  BASE[$scale]=$base
  COOKIE[$scale]=$cookie
done

# Keeps the run with the most requests per second.
best() {  # key, "req/s p50 p99"
  local old=${RESULT["$1"]:-}
  if [[ -z "$old" || "${2%% *}" -gt "${old%% *}" ]]; then RESULT["$1"]=$2; fi
}

for route in $ROUTES; do
  for round in $(seq 1 "$ROUNDS"); do
    for scale in $SCALES; do
      key="$scale|GET $route"
      [[ "${RESULT[$key]:-}" == status* ]] && continue
      path=$route
      for name in customer order invoice entry; do
        path=${path//\{$name\}/${ID["$scale|$name"]}}
      done
      # The login page is the reference; a logged-in browser is sent on from it.
      as=${COOKIE[$scale]}
      [[ "$route" == /login ]] && as=""
      if [[ $round == 1 ]]; then
        status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $as" "${BASE[$scale]}$path")
        if [[ "$status" != 200 ]]; then
          RESULT[$key]="status $status"
          continue
        fi
      fi
      echo "pages: ${scale}x GET $path (run $round)" >&2
      best "$key" "$(measure "${BASE[$scale]}$path" "$as")"
    done
  done
done

# The write route: one line per request, to a random order, as a form post from htmx. It runs
# after every read, since it changes the data.
for round in $(seq 1 "$ROUNDS"); do
  for scale in $SCALES; do
    key="$scale|$WRITE_ROUTE"
    [[ "${RESULT[$key]:-}" == status* ]] && continue
    base=${BASE[$scale]}
    cookie=${COOKIE[$scale]}
    if [[ $round == 1 ]]; then
      probe=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" -H 'HX-Request: true' \
        --data 'description=Bench+line&quantity=2&unit_price=9.5' \
        "$base/orders/${ID["$scale|order"]}/lines")
      if [[ "$probe" != 200 ]]; then
        RESULT[$key]="status $probe"
        continue
      fi
      cat >"$tmp/x$scale/lines.lua" <<LUA
math.randomseed(7)
local headers = { ["Content-Type"] = "application/x-www-form-urlencoded", ["HX-Request"] = "true",
  ["Cookie"] = "$cookie" }
request = function()
  local id = math.random(1, ${MAXORDER[$scale]})
  return wrk.format("POST", "/orders/" .. id .. "/lines", headers,
    "description=Bench+line&quantity=2&unit_price=9.5")
end
LUA
    fi
    echo "pages: ${scale}x $WRITE_ROUTE (run $round)" >&2
    best "$key" "$(measure "$base/" "" "$tmp/x$scale/lines.lua")"
  done
done
stop_servers

first=${SCALES%% *}
last=${SCALES##* }
printf '\n%-28s' "route"
for scale in $SCALES; do printf ' | %9s %8s %8s' "${scale}x req/s" "p50 ms" "p99 ms"; done
printf ' | %s\n' "time/request ${first}x->${last}x"
for route in $ROUTES "$WRITE_ROUTE"; do
  key=$route
  [[ "$route" == POST* ]] || key="GET $route"
  printf '%-28s' "$key"
  for scale in $SCALES; do
    r=${RESULT["$scale|$key"]:-"-"}
    if [[ "$r" == status* ]]; then printf ' | %28s' "$r"; else
      read -r rps p50 p99 <<<"$r"; printf ' | %9s %8s %8s' "$rps" "$p50" "$p99"; fi
  done
  a=${RESULT["$first|$key"]:-} b=${RESULT["$last|$key"]:-}
  if [[ -n "$a" && -n "$b" && "$a" != status* && "$b" != status* ]]; then
    awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN { printf " | %.2fx\n", (b > 0 ? a / b : 0) }'
  else
    printf ' | -\n'
  fi
done
