#!/usr/bin/env bash
# Macro-benchmark: dnsperf against unbound directly and against our listener forwarding over a
# udp upstream to the same unbound, in alternating rounds of the same length, so that both see
# the same machine load. Prints qps, latency and loss per round, then the mean qps of each and
# the ratio forwarded / direct (target: at least 0.65).
#
#   bench/forward_udp.sh [-b build dir] [-r rounds] [-l seconds per round] [-c clients]
#                        [-q outstanding queries] [-t forwarder io threads]
#
# Needs unbound and dnsperf; the forwarder is <build dir>/bench/bench_forwarder (or $FORWARDER).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/linux rounds=3 seconds=5 clients=4 outstanding=100 threads=2
while getopts "b:r:l:c:q:t:" opt; do
  case $opt in
    b) build=$OPTARG ;; r) rounds=$OPTARG ;; l) seconds=$OPTARG ;; c) clients=$OPTARG ;;
    q) outstanding=$OPTARG ;; t) threads=$OPTARG ;; *) exit 2 ;;
  esac
done
forwarder=${FORWARDER:-$build/bench/bench_forwarder}
for tool in unbound dnsperf; do
  command -v "$tool" >/dev/null || { echo "forward_udp.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$forwarder" ] || { echo "forward_udp.sh: no forwarder at $forwarder (build bench_forwarder)" >&2; exit 1; }

work=$(mktemp -d)
unbound_pid="" forwarder_pid=""
cleanup() {
  for pid in $forwarder_pid $unbound_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket
u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.bind(("127.0.0.1",0)); p=u.getsockname()[1]
t=socket.socket(); t.bind(("127.0.0.1",p)); print(p)'
}
wait_for() {  # port: until a TCP listener answers
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "forward_udp.sh: nothing listens on $1" >&2; exit 1
}

# 1000 names, answered from unbound's local data.
unbound_port=$(free_port)
{
  cat <<CONF
server:
  interface: 127.0.0.1@$unbound_port
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  local-zone: "." static
CONF
  for i in $(seq 0 999); do echo "  local-data: \"h$i.bench.example. 300 IN A 192.0.2.$((i % 250 + 1))\""; done
  printf 'remote-control:\n  control-enable: no\n'
} >"$work/unbound.conf"
for i in $(seq 0 999); do echo "h$i.bench.example A"; done >"$work/queries.txt"

unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
unbound_pid=$!
wait_for "$unbound_port"

forwarder_port=$(free_port)
"$forwarder" "$forwarder_port" "127.0.0.1:$unbound_port" "$threads" >"$work/forwarder.log" 2>&1 &
forwarder_pid=$!
wait_for "$forwarder_port"

run() {  # name port round
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries.txt" -l "$seconds" -c "$clients" \
        -q "$outstanding" 2>&1)
  local qps lat lost
  qps=$(awk '/Queries per second:/ {print $4}' <<<"$out")
  lat=$(awk '/Average Latency \(s\):/ {printf "%.3f", $4 * 1000}' <<<"$out")
  lost=$(awk '/Queries lost:/ {print $3}' <<<"$out")
  printf "%-6s %-10s %12s %14s %8s\n" "$3" "$1" "$qps" "$lat" "$lost"
  echo "$1 $qps" >>"$work/results"
}

echo "dnsperf: ${seconds}s rounds, $clients clients, $outstanding outstanding; forwarder: $threads io threads"
printf "%-6s %-10s %12s %14s %8s\n" round target qps avg_lat_ms lost
for r in $(seq "$rounds"); do
  run direct "$unbound_port" "$r"
  run forwarded "$forwarder_port" "$r"
done
awk '{ sum[$1] += $2; n[$1]++ }
     END {
       d = sum["direct"] / n["direct"]; f = sum["forwarded"] / n["forwarded"]
       printf "mean qps: direct %.0f, forwarded %.0f; ratio forwarded/direct %.2f (target >= 0.65)\n", d, f, f / d
     }' "$work/results"
