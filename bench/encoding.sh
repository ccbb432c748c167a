#!/usr/bin/env bash
# What compression and streaming cost and save: requests per second, bytes on the wire and the
# time to the first byte of pages, for several servers on the same data, taking turns.
#
#   bench/encoding.sh [BUILD_DIR]                      (default: build)
#   OLD=/path/to/ostrell OLD_TEMPLATES=/path/to/templates bench/encoding.sh
#       also measures another build (with its own templates) in the same run
#   BASE=/path/to/ostrell BASE_TEMPLATES=/path/to/templates bench/encoding.sh
#       also measures a build that takes GZIP_LEVEL (the one a change starts from), at
#       BASE_LEVELS (default: LEVELS), in the same run
#   LEVELS="0 1 6 9"      the GZIP_LEVEL values the new build runs with (0: no compression)
#   ROUTES="/login / /orders"  ROUNDS=3  DURATION=3s  CONNECTIONS=16  THREADS=4
#   SCALE=1   the data generator's scale (bench/models); DATA=FILE that database instead
#
# Each server serves a copy of the same database. Every round loads each route of each server
# once (servers taking turns, so drift of a shared machine hits all alike) with wrk, asking
# for gzip ("Accept-Encoding: gzip"), and the best round counts. Bytes are those of one answer
# (curl, body as sent); "ttfb" the median time to its first byte over five requests, in ms;
# "cpu_us" the server's own CPU time (user and system, from /proc) per request answered during
# wrk's run, the least over the rounds: on a loaded machine, where wrk itself competes for the
# cores, it tells what a request costs the server apart from what it costs the client.
# Only 127.0.0.1 is used; every server is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

BUILD_DIR=${1:-build}
LEVELS=${LEVELS:-"0 1 6 9"}
ROUTES=${ROUTES:-"/login / /orders"}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-3s}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-4}
SCALE=${SCALE:-1}
PASSWORD=${PASSWORD:-bench-admin}  # admin's password in the data (DATA= made by another tool)

bench_setup
work=$BENCH_TMP
bench_data "$work/data.db" "$SCALE" "$PASSWORD"

# label|binary|templates|GZIP_LEVEL
servers=()
for level in $LEVELS; do servers+=("new gzip $level|$(realpath "$BUILD_DIR")/ostrell|$PWD/templates|$level"); done
if [[ -n ${BASE:-} ]]; then
  for level in ${BASE_LEVELS:-$LEVELS}; do servers+=("base gzip $level|$BASE|${BASE_TEMPLATES:?set BASE_TEMPLATES too}|$level"); done
fi
if [[ -n ${OLD:-} ]]; then servers+=("old|$OLD|${OLD_TEMPLATES:?set OLD_TEMPLATES too}|"); fi

declare -A base cookie server_pid
for entry in "${servers[@]}"; do
  IFS='|' read -r label binary templates level <<<"$entry"
  dir="$work/${label// /_}"
  mkdir -p "$dir"
  cp "$work/data.db" "$dir/ostrell.db"
  ln -s "$templates" "$dir/templates"
  # shellcheck disable=SC2086
  bench_start "$dir" "$binary" ADMIN_PASSWORD="$PASSWORD" ${level:+GZIP_LEVEL=$level}
  server_pid[$label]=$BENCH_PID
  base[$label]=$BENCH_URL
  cookie[$label]=$(bench_login "$BENCH_URL" "$PASSWORD")
done

# The login page is only shown to a visitor without a session.
cookieFor() { if [[ $2 == /login ]]; then echo "x=y"; else echo "${cookie[$1]}"; fi; }

# The server's user and system CPU time so far, in clock ticks.
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_second=$(getconf CLK_TCK)

declare -A best cpu
for round in $(seq "$ROUNDS"); do
  for route in $ROUTES; do
    for entry in "${servers[@]}"; do
      label=${entry%%|*}
      before=$(cpuTicks "${server_pid[$label]}")
      out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 30s \
        -H "Cookie: $(cookieFor "$label" "$route")" -H "Accept-Encoding: gzip" "${base[$label]}$route")
      after=$(cpuTicks "${server_pid[$label]}")
      rate=$(awk '/^Requests\/sec/ {printf "%d", $2}' <<<"$out")
      answered=$(awk '/requests in/ {print $1}' <<<"$out")
      us=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="${answered:-0}" \
        'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')
      key="$label:$route"
      if [[ -z ${best[$key]:-} || $rate -gt ${best[$key]} ]]; then best[$key]=$rate; fi
      if [[ -z ${cpu[$key]:-} ]] || awk -v a="$us" -v b="${cpu[$key]}" 'BEGIN {exit !(a < b)}'; then
        cpu[$key]=$us
      fi
    done
  done
  echo "encoding: round $round of $ROUNDS done" >&2
done

printf '# %s; load %s\n' "${DATA:-the ${SCALE}x data}" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %-16s %9s %12s %12s %9s %8s\n' server route req/s bytes_gzip bytes_plain ttfb_ms cpu_us
for route in $ROUTES; do
  for entry in "${servers[@]}"; do
    label=${entry%%|*}
    url="${base[$label]}$route"
    c=$(cookieFor "$label" "$route")
    gz=$(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: $c" \
      -H "Accept-Encoding: gzip" "$url")
    plain=$(curl -s -o /dev/null -w '%{size_download}' -H "Cookie: $c" "$url")
    ttfb=$(for _ in 1 2 3 4 5; do
      curl -s -o /dev/null -w '%{time_starttransfer}\n' -H "Cookie: $c" \
        -H "Accept-Encoding: gzip" "$url"
    done | sort -n | sed -n 3p | awk '{printf "%.1f", $1 * 1000}')
    printf '%-14s %-16s %9s %12s %12s %9s %8s\n' "$label" "$route" "${best[$label:$route]}" "$gz" \
      "$plain" "$ttfb" "${cpu[$label:$route]}"
  done
done
