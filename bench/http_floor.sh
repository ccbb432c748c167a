#!/usr/bin/env bash
# Measures our HTTP server against nginx serving the same 1 KB page, both on loopback, with
# wrk (keep-alive, 2 threads, 5 s per run) at 1 and 64 connections, and prints requests per
# second and our ratio to nginx. The goal is a ratio of at least 0.5 at 64 connections.
#
#   bench/http_floor.sh [BUILD_DIR]     (default: build; the script builds http_floor_server)
#
# Installs what it needs when missing (scripts/setup bench: wrk, nginx without its service,
# Google Benchmark, curl, python3). Nothing listens beyond 127.0.0.1; both servers are stopped
# on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
DURATION=${DURATION:-5s}
THREADS=2

source bench/lib.sh
bench_setup
PATH=$PATH:/usr/sbin  # where Debian puts nginx, off the PATH of a non-root user
if [[ ! -f "$BUILD_DIR/build.ninja" && ! -f "$BUILD_DIR/Makefile" ]]; then
  # A fresh folder: Release, and no tests (their tools may be missing).
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRELL_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target http_floor_server >/dev/null
SERVER=$(find "$BUILD_DIR" -name http_floor_server -type f -perm -u+x | head -n 1)
[[ -n "$SERVER" ]] || { echo "http_floor: http_floor_server was not built" >&2; exit 1; }

tmp=$BENCH_TMP
chmod 755 "$tmp"  # nginx workers may run as nobody

wait_for() {  # url
  for _ in $(seq 1 100); do
    if curl -fs -o /dev/null "$1" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "http_floor: $1 did not answer" >&2
  exit 1
}

mkdir -p "$tmp/www" "$tmp/logs"
"$SERVER" --body "$tmp/www/floor.html"
chmod -R a+rX "$tmp/www"

ours_port=$(bench_free_port)
"$SERVER" "$ours_port" &
bench_track $!

nginx_port=$(bench_free_port)
user_line=""
if [[ $(id -u) -eq 0 ]]; then user_line="user nobody nogroup;"; fi
cat >"$tmp/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  types { text/html html; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
bench_track $!

wait_for "http://127.0.0.1:$ours_port/floor.html"
wait_for "http://127.0.0.1:$nginx_port/floor.html"

# Requests per second of one wrk run.
rate() {  # port connections
  wrk -t"$THREADS" -c"$2" -d"$DURATION" "http://127.0.0.1:$1/floor.html" |
    awk '/^Requests\/sec:/ { print $2 }'
}

printf "%-12s %14s %14s %8s\n" connections "ours req/s" "nginx req/s" ratio
for conns in 1 64; do
  threads=$THREADS
  if ((conns < THREADS)); then threads=$conns; fi
  ours=$(THREADS=$threads rate "$ours_port" "$conns")
  theirs=$(THREADS=$threads rate "$nginx_port" "$conns")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf "%-12s %14.0f %14.0f %8s\n" "$conns" "$ours" "$theirs" "$ratio"
done
