#!/usr/bin/env bash
# The routes whose time is their SQL, against the database's own speed on the same statements.
#
#   bench/db_floor.sh LABEL=BINARY:TEMPLATES [LABEL=BINARY:TEMPLATES ...]
#   SCALES="1 10" ROUNDS=3 DURATION=5s CONNECTIONS=32 THREADS=4 ROUTES="lines search trial"
#   BUILD_DIR=build (for db_floor and ostrell_datagen)
#   DATA=DIR keeps the generated data in DIR (x1.db, x10.db) and reuses it on later runs
#
# For each scale of the generated data (bench/models: 1x = 1,000 customers, 5,000 orders; 10x
# ten times that) and each route:
#   floor   build/bench/db/db_floor: the route's statements in a loop on one connection with the
#           server's settings (see bench/db/db_floor.cpp), operations per second;
#   LABEL   that server's requests per second under wrk (CONNECTIONS connections, logged in):
#             lines   POST /orders/{id}/lines on random orders, as htmx posts the form
#             search  GET /customers?search=acme
#             trial   GET /ledger/trial-balance
# Every round measures the floor and then each build in turn on a fresh copy of the same data,
# so the load of a shared machine falls on all of them alike; the best round of each counts.
# Prints per scale and route the floor, each build's req/s and its ratio to the floor, and the
# ratio of each build after the first to the first. Only 127.0.0.1 is used; every server is
# stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
SCALES=${SCALES:-"1 10"}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
ROUTES=${ROUTES:-"lines search trial"}
BUILD_DIR=${BUILD_DIR:-build}
PASSWORD=bench-floor-password
(($#)) || { echo "usage: bench/db_floor.sh LABEL=BINARY:TEMPLATES ..." >&2; exit 2; }
bench_setup

cmake --build "$BUILD_DIR" --target db_floor ostrell_datagen >/dev/null
FLOOR=$(realpath "$BUILD_DIR/bench/db/db_floor")
DATAGEN=$(realpath "$BUILD_DIR/bench/models/ostrell_datagen")
seconds=${DURATION%s}

work=$BENCH_TMP
data=${DATA:-$work}
mkdir -p "$data"
for scale in $SCALES; do
  [[ -f "$data/x$scale.db" ]] || DATA='' bench_data "$data/x$scale.db" "$scale" "$PASSWORD"
done

declare -A BEST
best() {  # key, value
  local old=${BEST["$1"]:-0}
  if awk -v a="$2" -v b="$old" 'BEGIN { exit !(a > b) }'; then BEST["$1"]=$2; fi
}

# A fresh copy of the scale's data in $work/run, for one measurement that writes.
fresh() {  # scale
  rm -rf "$work/run" && mkdir -p "$work/run"
  cp "$data/x$1.db" "$work/run/ostrell.db"
}

wrk_rate() {  # url, cookie, [lua]
  # A script's requests carry their own headers (wrk.format ignores -H).
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 10s -H "Cookie: $2")
  [[ -n "${3:-}" ]] && args+=(-s "$3")
  local out
  out=$(wrk "${args[@]}" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then echo "db_floor: non-2xx answers from $1" >&2; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

printf '# load at start %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  for scale in $SCALES; do
    for route in $ROUTES; do
      fresh "$scale"
      best "$scale|$route|floor" "$("$FLOOR" "$work/run/ostrell.db" "$route" "$seconds" | cut -d' ' -f2)"
    done
    for arg in "$@"; do
      label=${arg%%=*}
      spec=${arg#*=}
      binary=$(realpath "${spec%%:*}")
      templates=$(realpath "${spec#*:}")
      for route in $ROUTES; do
        fresh "$scale"
        ln -s "$templates" "$work/run/templates"
        bench_start "$work/run" "$binary" SESSION_KEY=bench-floor-session-key \
          ADMIN_PASSWORD="$PASSWORD"
        pid=$BENCH_PID
        url=$BENCH_URL
        cookie=$(bench_login "$url" "$PASSWORD")
        case $route in
          lines)
            maxo=$(sqlite3 "$work/run/ostrell.db" "SELECT MAX(id) FROM orders")
            cat >"$work/lines.lua" <<LUA
math.randomseed(7)
local h = { ["Content-Type"] = "application/x-www-form-urlencoded", ["HX-Request"] = "true",
  ["Cookie"] = "$cookie" }
request = function()
  return wrk.format("POST", "/orders/" .. math.random(1, $maxo) .. "/lines", h,
    "description=Bench+line&quantity=2&unit_price=9.5")
end
LUA
            rate=$(wrk_rate "$url/" "$cookie" "$work/lines.lua") ;;
          search) rate=$(wrk_rate "$url/customers?search=acme" "$cookie") ;;
          trial) rate=$(wrk_rate "$url/ledger/trial-balance" "$cookie") ;;
          *) echo "db_floor: unknown route $route" >&2; exit 2 ;;
        esac
        bench_stop "$pid" || true
        best "$scale|$route|$label" "$rate"
        echo "db_floor: round $round ${scale}x $route $label $rate" >&2
      done
    done
  done
done
printf '# load at end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

first=${1%%=*}
printf '%-6s %-7s %8s' scale route floor
for arg in "$@"; do printf ' %10s %6s' "${arg%%=*}" "/floor"; done
for arg in "${@:2}"; do printf ' %8s' "${arg%%=*}/$first"; done
printf '\n'
for scale in $SCALES; do
  for route in $ROUTES; do
    floor=${BEST["$scale|$route|floor"]}
    printf '%-6s %-7s %8.0f' "${scale}x" "$route" "$floor"
    for arg in "$@"; do
      r=${BEST["$scale|$route|${arg%%=*}"]}
      printf ' %10.0f %6.2f' "$r" "$(awk -v a="$r" -v b="$floor" 'BEGIN { print a / b }')"
    done
    for arg in "${@:2}"; do
      r=${BEST["$scale|$route|${arg%%=*}"]}
      f=${BEST["$scale|$route|$first"]}
      printf ' %8.2f' "$(awk -v a="$r" -v b="$f" 'BEGIN { print a / b }')"
    done
    printf '\n'
  done
done
