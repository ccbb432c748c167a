#!/usr/bin/env bash
# Measures every GET page of the real server, and the write routes, on generated data at
# two scales (bench/models: 1x = 1,000 customers, 5,000 orders, ~20,000 lines, 3,000 invoices,
# 2,000 manual entries; 10x = ten times that), with wrk on loopback, logged in as admin.
#
#   bench/pages.sh [BUILD_DIR]          (default: build; builds ostrell and ostrell_datagen)
#   SCALES="1 10" ROUNDS=3 DURATION=3s CONNECTIONS=64 THREADS=4 ROUTES="/orders /orders/{order}"
#   WRITES="lines journal"   (names of the write routes below; default all)
#   EXTRA_SQL="CREATE INDEX ..." bench/pages.sh   (run on each generated database before the
#                                                 server starts: to try a schema change)
#
# Every route is loaded ROUNDS times at each scale, the scales taking turns, and the best run
# counts. Prints one table: per route requests per second, median and 99th-percentile latency
# and the ratio to the trivial route's rate at each scale, and the growth of the time per
# request from the first scale to the last (req/s at the first / req/s at the last). With ten
# times the data, a page that reads all of a table may take ten times as long; nothing should
# grow faster than that. The trivial route (GET / without a session: the router and the gate's
# redirect, no template, no query) is measured in the same run: what the server costs at all.
# GET /login (a template read and parsed at every request, no query) should reach 0.4 of it.
#
# Write routes (each request a valid change, so the cost is the write's): customer create and
# update, order create, line add and delete (each line deleted once), a balanced manual
# journal entry of two lines. The workflow steps (confirm, fulfil, pay) change a record once
# and for all, so there are not enough records in a state to load them for seconds; the soak
# (bench/soak.sh) and the crash test drive them.
#
# A route that does not answer 200 (a page not built on this branch: 404) is listed with its
# status and not loaded. The write route adds lines to random orders of the data set, so it
# runs after every read. Nothing listens beyond 127.0.0.1; the servers are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD_DIR=${1:-build}
SCALES=${SCALES:-"1 10"}
DURATION=${DURATION:-3s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
PASSWORD=bench-pages-password
DEFAULT_ROUTES="/login / /customers?search= /customers/{customer} /orders /orders?status=draft
/orders/{order} /invoices /invoices/{invoice} /ledger/accounts /ledger/journal
/ledger/journal/{entry} /ledger/trial-balance"
ROUTES=${ROUTES:-$DEFAULT_ROUTES}
TRIVIAL="GET / (no session)"
declare -A WRITE_NAME=([customer_create]="POST /customers" [customer_update]="PUT /customers/{id}"
  [order_create]="POST /orders" [lines]="POST /orders/{id}/lines"
  [line_delete]="DELETE /orders/{id}/lines/{line}" [journal]="POST /ledger/journal")
WRITES=${WRITES:-"customer_create customer_update order_create lines line_delete journal"}

bench_setup

if [[ ! -f "$BUILD_DIR/build.ninja" && ! -f "$BUILD_DIR/Makefile" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target ostrell ostrell_datagen >/dev/null
SERVER=$(realpath "$BUILD_DIR/ostrell")
DATAGEN=$(find "$BUILD_DIR" -name ostrell_datagen -type f -perm -u+x | head -n 1)
[[ -x "$SERVER" && -n "$DATAGEN" ]] || { echo "pages: binaries missing" >&2; exit 1; }
DATAGEN=$(realpath "$DATAGEN")

tmp=$BENCH_TMP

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
  DATA='' bench_data "$dir/ostrell.db" "$scale" "$PASSWORD"
  db="$dir/ostrell.db"
  [[ -n "${EXTRA_SQL:-}" ]] && sqlite3 "$db" "$EXTRA_SQL"
  for table in customer:customers order:orders invoice:invoices entry:journal_entries; do
    ID["$scale|${table%%:*}"]=$(middle_id "$db" "${table#*:}")
  done
  MAXORDER[$scale]=$(sqlite3 "$db" "SELECT MAX(id) FROM orders")

  bench_start "$dir" "$SERVER" SESSION_KEY=bench-pages-session-key ADMIN_PASSWORD="$PASSWORD"
  PIDS[$scale]=$BENCH_PID
  BASE[$scale]=$BENCH_URL
  COOKIE[$scale]=$(bench_login "$BENCH_URL" "$PASSWORD")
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

# The trivial route, beside the pages in the same minute.
for round in $(seq 1 "$ROUNDS"); do
  for scale in $SCALES; do
    echo "pages: ${scale}x $TRIVIAL (run $round)" >&2
    best "$scale|$TRIVIAL" "$(measure "${BASE[$scale]}/" "")"
  done
done

# A wrk script for one write route at one scale: every request a valid change, as a form
# post from htmx. Random ids come from the data set; deleted lines are taken in turn from a
# list of existing ones (one per request; a thread that runs out starts again, and deletes
# nothing more).
write_lua() {  # name, scale
  local dir="$tmp/x$2" db="$tmp/x$2/ostrell.db" cookie=${COOKIE[$2]}
  local maxc maxo
  maxc=$(sqlite3 "$db" "SELECT MAX(id) FROM customers")
  maxo=${MAXORDER[$2]}
  {
    echo "math.randomseed(7)"
    echo "local h = { [\"Content-Type\"] = \"application/x-www-form-urlencoded\","
    echo "  [\"HX-Request\"] = \"true\", [\"Cookie\"] = \"$cookie\" }"
    case $1 in
      customer_create) cat <<'LUA'
request = function()
  return wrk.format("POST", "/customers", h, "name=Bench+Customer&email=bench%40example.test&phone=555&address=1+Bench+Road")
end
LUA
        ;;
      customer_update) cat <<LUA
request = function()
  local id = math.random(1, $maxc)
  return wrk.format("PUT", "/customers/" .. id, h, "name=Renamed+" .. id .. "&email=r%40example.test&phone=1&address=2+Road")
end
LUA
        ;;
      order_create) cat <<LUA
request = function()
  return wrk.format("POST", "/orders", h, "customer_id=" .. math.random(1, $maxc) .. "&order_date=2026-01-15&notes=bench")
end
LUA
        ;;
      lines) cat <<LUA
request = function()
  return wrk.format("POST", "/orders/" .. math.random(1, $maxo) .. "/lines", h, "description=Bench+line&quantity=2&unit_price=9.5")
end
LUA
        ;;
      line_delete)
        echo "local lines = {"
        sqlite3 -separator , "$db" \
          "SELECT '{' || order_id || ',' || id || '},' FROM order_lines ORDER BY random() LIMIT 100000"
        echo "}"
        echo "local step = $THREADS"
        cat <<'LUA'
-- Thread k of the wrk threads deletes lines k, k + step, k + 2 * step, ...
local created = 0
setup = function(thread)
  created = created + 1
  thread:set("first", created)
end
local next_line = 1
init = function(args) next_line = first end
request = function()
  local l = lines[next_line]
  next_line = next_line + step
  if next_line > #lines then next_line = (next_line % step) + 1 end
  return wrk.format("DELETE", "/orders/" .. l[1] .. "/lines/" .. l[2], h)
end
LUA
        ;;
      journal) cat <<'LUA'
request = function()
  return wrk.format("POST", "/ledger/journal", h, "entry_date=2026-01-15&description=Bench+entry&reference=B-1&account_id=1&debit=10.25&credit=&account_id=8&debit=&credit=10.25")
end
LUA
        ;;
    esac
  } >"$dir/$1.lua"
}

# The write routes run after every read, since they change the data.
for name in $WRITES; do
  for scale in $SCALES; do write_lua "$name" "$scale"; done
  for round in $(seq 1 "$ROUNDS"); do
    for scale in $SCALES; do
      echo "pages: ${scale}x ${WRITE_NAME[$name]} (run $round)" >&2
      best "$scale|${WRITE_NAME[$name]}" "$(measure "${BASE[$scale]}/" "" "$tmp/x$scale/$name.lua")"
    done
  done
done
for scale in $SCALES; do bench_stop "${PIDS[$scale]}" || true; done

first=${SCALES%% *}
last=${SCALES##* }
printf '\n%-34s' "route"
for scale in $SCALES; do
  printf ' | %9s %8s %8s %7s' "${scale}x req/s" "p50 ms" "p99 ms" "/triv"
done
printf ' | %s\n' "time/request ${first}x->${last}x"
rows=("$TRIVIAL")
for route in $ROUTES; do rows+=("GET $route"); done
for name in $WRITES; do rows+=("${WRITE_NAME[$name]}"); done
for key in "${rows[@]}"; do
  printf '%-34s' "$key"
  for scale in $SCALES; do
    r=${RESULT["$scale|$key"]:-"-"}
    if [[ "$r" == status* || "$r" == - ]]; then printf ' | %36s' "$r"; else
      read -r rps p50 p99 <<<"$r"
      triv=${RESULT["$scale|$TRIVIAL"]%% *}
      printf ' | %9s %8s %8s %7s' "$rps" "$p50" "$p99" \
        "$(awk -v a="$rps" -v b="$triv" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
    fi
  done
  a=${RESULT["$first|$key"]:-} b=${RESULT["$last|$key"]:-}
  if [[ -n "$a" && -n "$b" && "$a" != status* && "$b" != status* ]]; then
    awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN { printf " | %.2fx\n", (b > 0 ? a / b : 0) }'
  else
    printf ' | -\n'
  fi
done
