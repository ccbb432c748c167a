#!/usr/bin/env bash
# Three Ostrell nodes of one database cluster, each in a network namespace of its own made
# here (veth pairs on a bridge), against a single-file Ostrell on the same data. Run by hand,
# as root (namespaces, nftables):
#
#   bench/cluster.sh
#   PARTS="partition kills speed memory" KILLS=20 DURATION=10s CONNECTIONS=32 ROUNDS=2
#   BINARY=build/ostrell
#
#   partition  nftables in one node's namespace cuts it off from the other two: first a
#              follower, then the leader. For each: acknowledged writes through the others
#              during the cut, the time until the others acknowledge a write (a new leader,
#              for the leader's cut), what a write through the node cut off is answered and
#              after how long (503 expected: no majority, not a hang), and the time from the
#              heal until a write through it is acknowledged again.
#   kills      KILLS times: SIGKILL of the leader's process, the failover time (the kill to
#              the next acknowledged write through a survivor, written to without pause),
#              the killed node started again and caught up (a write through it acknowledged);
#              min, median, p90 and max.
#   speed      the 1x data (bench/models' generator) in the cluster and in a single file: the
#              line route (POST /orders/{id}/lines on draft orders) for DURATION and a payment
#              (POST /invoices/{id}/pay in full, each a pending invoice of its own, for as long
#              as 70% of them last at the line route's rate; INVOICES=20000 pending invoices of
#              100.00 are added to the data for it) at CONNECTIONS with wrk through
#              one node: req/s and p99, and the ratio to the file; ROUNDS times, the cluster
#              and the file taking turns on fresh copies (the machine's load drifts).
#   memory     the 10x data in a fresh cluster: resident memory (VmRSS, and its peak VmHWM) of
#              each node after the load and after DURATION of reads at CONNECTIONS, beside a
#              single-file server on the same data under the same reads.
#
# Every figure is printed with what produced it. The namespaces, the bridge, the nftables
# tables and every server are removed on exit. Installs iproute2 and nftables when missing
# (here only: scripts/setup does not need them).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "cluster: run as root (network namespaces and nftables)" >&2
  exit 2
fi
source bench/lib.sh
PARTS=${PARTS:-"partition kills speed memory"}
KILLS=${KILLS:-20}
ROUNDS=${ROUNDS:-2}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
BINARY=$(realpath "${BINARY:-build/ostrell}")
LOADER=$(realpath "${LOADER:-build/bench/cluster/ostrell_cluster_load}")
PASSWORD=bench-admin
SESSION_KEY=bench-cluster-session-key-0123456789
NET=10.77.0
TAG=o$$  # names of what this run makes: namespaces, veths, the bridge
BRIDGE=${TAG}br

bench_setup
for package in iproute2 nftables; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    apt-get -o DPkg::Lock::Timeout=600 install -y "$package" >/dev/null
done
[[ -x "$BINARY" && -x "$LOADER" ]] || bench_fail "build first (scripts/build): $BINARY, $LOADER"

now_ms() { date +%s%3N; }
say() { echo "cluster: $*"; }

# --- The network: a bridge in this namespace (10.77.0.254, where the clients run), and three
# namespaces on it (10.77.0.1-3), each node on its own.
bridge_nf=/proc/sys/net/bridge/bridge-nf-call-iptables
bridge_nf_was=
net_up() {
  ip link add "$BRIDGE" type bridge
  ip addr add "$NET.254/24" dev "$BRIDGE"
  ip link set "$BRIDGE" up
  # Bridged frames would otherwise cross this machine's own iptables FORWARD rules.
  if [[ -w $bridge_nf ]]; then
    bridge_nf_was=$(cat "$bridge_nf")
    echo 0 >"$bridge_nf"
  fi
  for i in 1 2 3; do
    ip netns add "${TAG}n$i"
    ip link add "${TAG}h$i" type veth peer name eth0 netns "${TAG}n$i"
    ip link set "${TAG}h$i" master "$BRIDGE" up
    ip netns exec "${TAG}n$i" ip addr add "$NET.$i/24" dev eth0
    ip netns exec "${TAG}n$i" ip link set eth0 up
    ip netns exec "${TAG}n$i" ip link set lo up
  done
}
net_down() {
  for i in 1 2 3; do ip netns del "${TAG}n$i" 2>/dev/null || true; done
  ip link del "$BRIDGE" 2>/dev/null || true
  [[ -z $bridge_nf_was ]] || echo "$bridge_nf_was" >"$bridge_nf"
}
trap 'bench_cleanup; net_down' EXIT
net_up

# --- The nodes.
declare -A pid=()
members="$NET.1:9001,$NET.2:9001,$NET.3:9001"
node_dir() { echo "$BENCH_TMP/node$1"; }
url() { echo "http://$NET.$1:8080"; }

# Starts node i (its folder kept across restarts); wait_node waits for its start-up line.
declare -A mark=()
launch_node() {  # i
  local i=$1 dir join=
  dir=$(node_dir "$i")
  mkdir -p "$dir"
  [[ -e $dir/templates ]] || ln -s "$PWD/templates" "$dir/templates"
  [[ -e $dir/static ]] || ln -s "$PWD/static" "$dir/static"
  # Node 1 founds the cluster and starts without CLUSTER_JOIN; the others join the rest.
  ((i == 1)) || join=$(for j in 1 2 3; do ((j == i)) || echo "$NET.$j:9001"; done | paste -sd,)
  touch "$dir/server.log"
  mark[$i]=$(wc -l <"$dir/server.log")
  (cd "$dir" && exec ip netns exec "${TAG}n$i" env PORT=8080 CLUSTER_ID="$i" \
    CLUSTER_ADDRESS="$NET.$i:9001" CLUSTER_JOIN="$join" ADMIN_PASSWORD="$PASSWORD" \
    SESSION_KEY="$SESSION_KEY" "$BINARY" 2>>"$dir/server.log") &
  pid[$i]=$!
  bench_track "${pid[$i]}"
}
wait_node() {  # i
  local i=$1 dir
  dir=$(node_dir "$i")
  for _ in $(seq 1200); do
    tail -n +"$((mark[$i] + 1))" "$dir/server.log" | grep -q "Ostrell starting on" && return 0
    kill -0 "${pid[$i]}" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$dir/server.log" >&2
  bench_fail "node $i did not start"
}
start_node() {  # i
  launch_node "$1"
  wait_node "$1"
}

kill_node() {  # i
  kill -KILL "${pid[$1]}" 2>/dev/null || true
  wait "${pid[$1]}" 2>/dev/null || true
  unset "pid[$1]"
}

stop_cluster() {
  local i
  for i in 1 2 3; do [[ -z ${pid[$i]:-} ]] || bench_stop "${pid[$i]}" || true; done
  pid=()
  rm -rf "$(node_dir 1)" "$(node_dir 2)" "$(node_dir 3)"
}

# All three at once, as after a power cut.
start_cluster() {
  local i
  for i in 1 2 3; do launch_node "$i"; done
  for i in 1 2 3; do wait_node "$i"; done
}

# The leader's id, as `ostrell cluster list` names it.
leader() {
  "$BINARY" cluster list --cluster "$members" | awk '$NF == "leader" { print $1 }'
}

# One write through node i: "acked", "refused <status>" or "unsure <status>"; with its time.
write_once() {  # i name [max seconds]
  local out code location
  out=$(curl -s -o "$BENCH_TMP/answer" -w '%{http_code} %{redirect_url}' --max-time "${3:-30}" \
    -H "Cookie: $cookie" --data-urlencode "name=$2" --data-urlencode "email=$2@bench.test" \
    "$(url "$1")/customers" || echo "000 ")
  code=${out%% *}
  location=${out#* }
  if [[ $code == 303 && $location =~ /customers/[0-9]+$ ]]; then
    echo acked
  elif [[ $code == 503 ]] && grep -q "may or may not have been saved" "$BENCH_TMP/answer"; then
    echo "unsure 503"
  else
    echo "refused $code"
  fi
}

# Writes through the given nodes in turn until one is acknowledged; prints the ms taken.
until_acked() {  # deadline_ms node...
  local deadline=$1 start n=0
  shift
  start=$(now_ms)
  while (($(now_ms) < deadline)); do
    local i=${*:$((n % $# + 1)):1}
    n=$((n + 1))
    if [[ $(write_once "$i" "w$TAG-$RANDOM$RANDOM" 10) == acked ]]; then
      echo $(($(now_ms) - start))
      return 0
    fi
  done
  echo "none"
}

# --- partition
cut_off() {  # i: drops what node i's eth0 exchanges with the two other nodes
  local i=$1 others
  others=$(for j in 1 2 3; do ((j == i)) || echo "$NET.$j"; done | paste -sd,)
  ip netns exec "${TAG}n$i" nft -f - <<NFT
table inet ${TAG}cut {
  chain in { type filter hook input priority 0; policy accept; iifname "eth0" ip saddr { $others } drop; }
  chain out { type filter hook output priority 0; policy accept; oifname "eth0" ip daddr { $others } drop; }
}
NFT
}
heal() { ip netns exec "${TAG}n$1" nft delete table inet "${TAG}cut"; }

partition_one() {  # what i
  local what=$1 i=$2 others=() j
  for j in 1 2 3; do ((j == i)) || others+=("$j"); done
  local began
  began=$(now_ms)
  cut_off "$i"
  local failover
  failover=$(until_acked $((began + 60000)) "${others[@]}")
  say "partition $what (node $i): first write acknowledged through nodes ${others[*]} after $failover ms"
  local acked=0 tries=0 end=$(($(now_ms) + 5000))
  while (($(now_ms) < end)); do
    tries=$((tries + 1))
    [[ $(write_once "${others[$((tries % 2))]}" "p$TAG-$what-$tries" 10) == acked ]] &&
      acked=$((acked + 1))
  done
  say "partition $what (node $i): $acked of $tries writes acknowledged through nodes ${others[*]} in 5 s"
  local t0 answer
  t0=$(now_ms)
  answer=$(write_once "$i" "p$TAG-$what-cut" 60)
  say "partition $what (node $i): a write through it: $answer after $(($(now_ms) - t0)) ms"
  heal "$i"
  t0=$(now_ms)
  say "partition $what (node $i): healed; a write through it acknowledged after" \
    "$(until_acked $((t0 + 60000)) "$i") ms"
}

# --- kills
kills() {
  local times=() k
  for k in $(seq "$KILLS"); do
    local l survivors=() j
    l=$(leader)
    [[ -n $l ]] || bench_fail "no leader before kill $k"
    for j in 1 2 3; do ((j == l)) || survivors+=("$j"); done
    local t0
    t0=$(now_ms)
    kill_node "$l"
    local ms
    ms=$(until_acked $((t0 + 60000)) "${survivors[@]}")
    [[ $ms != none ]] || bench_fail "kill $k: no write acknowledged within 60 s"
    times+=("$ms")
    start_node "$l"
    local back
    back=$(until_acked $(($(now_ms) + 60000)) "$l")
    say "kill $k: leader $l killed; failover $ms ms; node $l back and writing after $back ms"
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '
    { v[NR] = $1 } END {
      printf "cluster: failover over %d leader kills (kill to the next acknowledged write): min %d ms, median %d ms, p90 %d ms, max %d ms\n",
        NR, v[1], v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)], v[NR] }'
}

# --- speed and memory
# "p99_ms req/s non2xx" from wrk --latency output.
latency() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v
    }
    $1 == "99%" { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 } /Non-2xx/ { bad = $NF }
    END { printf "%.1f %.0f %d", p99, rps, bad }'
}

routes_lua() {  # db
  local drafts pending
  drafts=$(sqlite3 "$1" "SELECT group_concat(id) FROM orders WHERE status = 'draft'")
  pending=$(sqlite3 "$1" "SELECT group_concat(id) FROM invoices WHERE status = 'pending'")
  cat >"$BENCH_TMP/lines.lua" <<LUA
math.randomseed(7)
local drafts = { $drafts }
local h = { ["Content-Type"] = "application/x-www-form-urlencoded", ["HX-Request"] = "true",
  ["Cookie"] = "$cookie" }
request = function()
  return wrk.format("POST", "/orders/" .. drafts[math.random(1, #drafts)] .. "/lines", h,
    "description=Bench+line&quantity=2&unit_price=9.5")
end
LUA
  # Each thread pays its own share of the pending invoices, each once.
  cat >"$BENCH_TMP/pay.lua" <<LUA
local pending = { $pending }
local threads = 0
setup = function(thread) thread:set("first", threads); threads = threads + 1 end
init = function() n = first; stride = 4 end
local h = { ["HX-Request"] = "true", ["Cookie"] = "$cookie" }
request = function()
  local id = pending[(n % #pending) + 1]
  n = n + stride
  return wrk.format("POST", "/invoices/" .. id .. "/pay", h, "")
end
LUA
  pending_count=$(tr ',' '\n' <<<"$pending" | wc -l)
  say "data: $(tr ',' '\n' <<<"$drafts" | wc -l) draft orders, $pending_count pending invoices"
}

run_wrk() {  # label url lua [duration]
  local out duration=${4:-$DURATION}
  out=$(wrk -t4 -c"$CONNECTIONS" -d"$duration" --timeout 30s --latency -s "$3" "$2/" | latency)
  read -r p99 rps bad <<<"$out"
  say "$1: $rps req/s, p99 $p99 ms, non-2xx $bad (wrk -t4 -c$CONNECTIONS -d$duration)" >&2
  echo "$rps"
}

# Each pending invoice can be paid once: the payments run for as long as, at the line route's
# rate, takes 70% of them (1 s at least), so that none is asked twice.
pay_duration() {  # line_rps
  awk -v rps="$1" -v n="$pending_count" 'BEGIN { s = int(0.7 * n / rps); printf "%ds", s < 1 ? 1 : s }'
}

seed_data() {  # scale file
  [[ -f $2 ]] || DATA='' bench_data "$2" "$1" "$PASSWORD"
}

load_cluster() {  # file
  local t0
  t0=$(now_ms)
  "$LOADER" "$1" "$members" >/dev/null
  say "loaded $(basename "$1") into the cluster in $(($(now_ms) - t0)) ms"
}

single_start() {  # file
  rm -rf "$BENCH_TMP/single" && mkdir -p "$BENCH_TMP/single"
  cp "$1" "$BENCH_TMP/single/ostrell.db"
  bench_start "$BENCH_TMP/single" "$BINARY" SESSION_KEY="$SESSION_KEY" ADMIN_PASSWORD="$PASSWORD"
  single_pid=$BENCH_PID
  single_url=$BENCH_URL
}

memory_of() {  # pid
  awk '/^VmRSS/ { rss = $2 } /^VmHWM/ { hwm = $2 } END { printf "%.0f MB (peak %.0f MB)", rss / 1024, hwm / 1024 }' "/proc/$1/status"
}

# Pending invoices enough for the payments of a fast run (the 1x data has about 1,200): each
# of its first 1,000 customers owes INVOICES more, of 100.00 each, numbered BENCH-<n>.
INVOICES=${INVOICES:-20000}
add_invoices() {  # db
  sqlite3 "$1" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $INVOICES)
    INSERT INTO invoices (customer_id, invoice_number, status, amount, due_date)
    SELECT (i % 1000) + 1, 'BENCH-' || i, 'pending', 100, date('now', '+30 days') FROM n"
}

speed() {
  local x1=$BENCH_TMP/x1.db
  if [[ ! -f $x1 ]]; then
    seed_data 1 "$x1"
    add_invoices "$x1"
  fi
  start_cluster
  load_cluster "$x1"
  cookie=$(bench_login "$(url 1)" "$PASSWORD")
  routes_lua "$x1"
  local c_lines c_pay
  c_lines=$(run_wrk "cluster, line route through node 1" "$(url 1)" "$BENCH_TMP/lines.lua" | tail -1)
  c_pay=$(run_wrk "cluster, payment through node 1" "$(url 1)" "$BENCH_TMP/pay.lua" \
    "$(pay_duration "$c_lines")" | tail -1)
  stop_cluster
  single_start "$x1"
  cookie=$(bench_login "$single_url" "$PASSWORD")
  routes_lua "$x1"
  local f_lines f_pay
  f_lines=$(run_wrk "single file, line route" "$single_url" "$BENCH_TMP/lines.lua" | tail -1)
  f_pay=$(run_wrk "single file, payment" "$single_url" "$BENCH_TMP/pay.lua" \
    "$(pay_duration "$f_lines")" | tail -1)
  bench_stop "$single_pid" || true
  say "ratio cluster / single file: line route $(awk -v a="$c_lines" -v b="$f_lines" 'BEGIN { printf "%.2f", a / b }')," \
    "payment $(awk -v a="$c_pay" -v b="$f_pay" 'BEGIN { printf "%.2f", a / b }')"
}

reads_lua() {
  cat >"$BENCH_TMP/reads.lua" <<LUA
local paths = { "/", "/customers", "/orders", "/invoices", "/ledger/trial-balance" }
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1], { ["Cookie"] = "$cookie" })
end
LUA
}

memory() {
  local x10=$BENCH_TMP/x10.db
  seed_data 10 "$x10"
  start_cluster
  load_cluster "$x10"
  local i
  for i in 1 2 3; do say "memory at 10x, node $i after the load: $(memory_of "${pid[$i]}")"; done
  cookie=$(bench_login "$(url 1)" "$PASSWORD")
  reads_lua
  local readers=()
  for i in 1 2 3; do
    wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --timeout 60s -s "$BENCH_TMP/reads.lua" "$(url "$i")/" >/dev/null &
    readers+=($!)
  done
  wait "${readers[@]}"  # the readers alone: the nodes run in the background too
  for i in 1 2 3; do
    say "memory at 10x, node $i after $DURATION of reads at $CONNECTIONS connections: $(memory_of "${pid[$i]}")"
  done
  stop_cluster
  single_start "$x10"
  cookie=$(bench_login "$single_url" "$PASSWORD")
  reads_lua
  wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --timeout 60s -s "$BENCH_TMP/reads.lua" "$single_url/" >/dev/null
  say "memory at 10x, single file after the same reads: $(memory_of "$single_pid")"
  bench_stop "$single_pid" || true
}

for part in $PARTS; do
  case $part in
    partition)
      start_cluster
      cookie=$(bench_login "$(url 1)" "$PASSWORD")
      l=$(leader)
      f=$(((l % 3) + 1))
      partition_one follower "$f"
      partition_one leader "$(leader)"
      stop_cluster
      ;;
    kills)
      start_cluster
      cookie=$(bench_login "$(url 1)" "$PASSWORD")
      kills
      stop_cluster
      ;;
    speed) for round in $(seq "$ROUNDS"); do say "speed, round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"; speed; done ;;
    memory) memory ;;
    *) bench_fail "unknown part $part" ;;
  esac
done
