# Shared by the scripts in bench/ (sourced, from the repository root): what they install, the
# data they load, the servers they start on loopback, the login, and the clean-up on exit.
#
#   source bench/lib.sh          sets BENCH_TMP (a temporary folder, removed on exit) and stops
#                                every server bench_start started when the script exits
#   bench_setup                  scripts/setup bench: wrk, curl, nginx, Google Benchmark, ...
#   bench_data DB SCALE PASSWORD the repository's generator (bench/models: ostrell_datagen) at
#                                SCALE into DB, admin's password PASSWORD; with DATA=FILE set, a
#                                copy of that database instead (one made by another tool)
#   bench_start DIR BINARY [NAME=VALUE...]
#                                runs BINARY in DIR (templates/ and static/ linked there unless
#                                DIR has its own) with PORT=0 and the
#                                settings given, its standard error in DIR/server.log, and waits
#                                for its start-up line: sets BENCH_PID, BENCH_PORT and BENCH_URL
#   bench_login URL PASSWORD     prints admin's session cookie ("ostrell-session=...")
#   bench_stop PID               SIGTERM, then waits for the process; gives its exit status
#   bench_track PID              stops PID on exit too (a server that bench_start did not start)
#   bench_free_port              a loopback port free a moment ago, for a server that cannot be
#                                given port 0 and name its own (nginx)
# Each failure is said on standard error with the script's name, and ends the script.

BENCH_NAME=$(basename "$0" .sh)
BENCH_TMP=$(mktemp -d)
BENCH_PIDS=()

bench_fail() {
  echo "$BENCH_NAME: $*" >&2
  exit 1
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  BENCH_PIDS=()
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT

bench_setup() {
  scripts/setup bench >/dev/null
}

bench_data() {  # db, scale, password
  if [[ -n "${DATA:-}" ]]; then
    cp "$DATA" "$1" || bench_fail "cannot copy DATA=$DATA"
    return
  fi
  local datagen=${DATAGEN:-$PWD/build/bench/models/ostrell_datagen}
  [[ -x "$datagen" ]] || bench_fail "$datagen was not built (scripts/build)"
  ADMIN_PASSWORD=$3 "$datagen" "$1" "$2" >"$BENCH_TMP/datagen.log" 2>&1 ||
    { cat "$BENCH_TMP/datagen.log" >&2; bench_fail "the data generator failed"; }
}

bench_start() {  # dir, binary, [NAME=VALUE...]
  local dir=$1 binary=$2
  shift 2
  [[ -e "$dir/templates" ]] || ln -s "$PWD/templates" "$dir/templates"
  [[ -e "$dir/static" || ! -d "$PWD/static" ]] || ln -s "$PWD/static" "$dir/static"
  : >"$dir/server.log"
  (cd "$dir" && exec env PORT=0 "$@" "$binary" 2>"$dir/server.log") &
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
  BENCH_PORT=
  for _ in $(seq 300); do
    BENCH_PORT=$(sed -n 's|.*Ostrell starting on http://localhost:\([0-9]*\).*|\1|p' "$dir/server.log")
    [[ -n "$BENCH_PORT" ]] && break
    kill -0 "$BENCH_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$BENCH_PORT" ]]; then
    tail -n 20 "$dir/server.log" >&2
    bench_fail "the server did not start"
  fi
  BENCH_URL=http://127.0.0.1:$BENCH_PORT
}

bench_login() {  # url, password
  local cookie
  cookie=$(curl -s -D - -o /dev/null --data-urlencode username=admin \
    --data-urlencode "password=$2" "$1/login" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(ostrell-session=[^;]*\).*/\1/p')
  [[ -n "$cookie" ]] || bench_fail "login failed"
  echo "$cookie"
}

bench_track() {  # pid
  BENCH_PIDS+=("$1")
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_stop() {  # pid
  local status=0 pid
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" || status=$?
  local left=()
  for pid in "${BENCH_PIDS[@]}"; do [[ "$pid" == "$1" ]] || left+=("$pid"); done
  BENCH_PIDS=("${left[@]}")
  return $status
}
