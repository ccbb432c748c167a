#!/usr/bin/env bash
# Hostile clients against the real server (Release, scripts/build) and what they cost the
# others: how long another client's page takes while each attack runs, and the server's
# resident memory and threads at the attack's peak and after it. The floor is the same page
# with no attack, measured first in the same run. What each attack gets (statuses, closes,
# threads back at rest) is checked by tests/http/attack_http_test.cpp; this script is where
# its times and memory are measured.
#
#   bench/attack.sh            WRITER_SECONDS=60 (the length of the writers' attack); ONLY=writers,
#                              ONLY=cap or ONLY=owner runs that attack alone; SERVER=path/to/ostrell
#                              runs another build (an earlier commit's, to compare)
#
# The attacks, in order (bench/attack/attack_bench.cpp):
#   - cap: 600, then 2,000 busy keep-alive clients, each asking GET /login back to back for 20 s
#     (connecting again when ended; the cap is 512), with a newcomer's GET /login on a fresh
#     connection every 500 ms. Goal: every sample under 1 s.
#   - owner: 200 keep-alive connections sending wrong passwords for admin back to back, and the
#     right password every 2 s on a connection of its own, 10 times. Goal: 8 logins in 10 at
#     least, and no more guesses checked per minute than before (compare with SERVER=).
#   - 1,000 clients with a 4 KB receive buffer, each pipelining 1,500 GET /login and reading
#     nothing, connecting again whenever the server ends one, for WRITER_SECONDS; another
#     client's GET /login on a fresh connection every 250 ms. Goal: every sample under 1 s.
#   - 600 idle connections, and 600 sending a header a byte a second (the cap is 512: behind
#     those, a page waits for their read deadline, here 2 s), with a logged-in page every 250 ms.
#   - 60 logins at once with a 10 MB password (refused at their declared length), then 16
#     logged-in 10 MB forms at once (read whole): the memory figures.
#   - floods of bad requests (100k small header fields, a 2 MB target, 50 pipelined requests).
#
# The server runs with READ_TIMEOUT_MS=2000 and IDLE_TIMEOUT_MS=3000, as the attack test runs
# it, and the default write deadline (30 s). Nothing listens beyond 127.0.0.1; the server is
# stopped on exit and its data lives in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

WRITER_SECONDS=${WRITER_SECONDS:-60}
PASSWORD=bench-attack-password

bench_setup
scripts/build >/dev/null
SERVER=${SERVER:-$PWD/build/ostrell}
DRIVER=$PWD/build/bench/attack/attack_bench
for binary in "$SERVER" "$DRIVER"; do
  [[ -x "$binary" ]] || { echo "attack: $binary was not built" >&2; exit 1; }
done

ulimit -n 4096 2>/dev/null || true
bench_start "$BENCH_TMP" "$SERVER" ADMIN_PASSWORD="$PASSWORD" READ_TIMEOUT_MS=2000 \
  IDLE_TIMEOUT_MS=3000

"$DRIVER" "$BENCH_PORT" "$BENCH_PID" "$PASSWORD" "$WRITER_SECONDS" ${ONLY:-}
