#!/usr/bin/env bash
# The TLS WebSocket server benchmark: the agent's server (in a small harness with a trivial
# handler on a stand-in main thread) against a bare Beast TLS WebSocket echo, same machine, same
# run. Prints each figure (best of VLMR_BENCH_ROUNDS rounds) and its ratio to the echo.
#   bench/server/run.sh [BUILD_DIR]   (default: build; ports 25400-25499)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" -j4 --target vlmr_bench_echo vlmr_bench_server_harness vlmr_bench_client >/dev/null
bin=$build/bench/server
client=$bin/vlmr_bench_client
pings=${VLMR_BENCH_PINGS:-20000}
pings32=${VLMR_BENCH_PINGS32:-2000}
mib=${VLMR_BENCH_MIB:-256}

next_port=25400
pid=
start_server() {  # program -> sets pid and port
  while netstat -an | grep -q ":$next_port "; do next_port=$((next_port + 1)); done
  port=$next_port
  next_port=$((next_port + 1))
  "$bin/$1" "$port" &
  pid=$!
  for _ in $(seq 100); do
    if netstat -ltn | grep -q ":$port "; then return 0; fi
    sleep 0.1
  done
  echo "server $1 did not start" >&2
  exit 1
}
stop_server() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
trap 'stop_server' EXIT
. bench/lib/rounds.sh

rounds=${VLMR_BENCH_ROUNDS:-3}
# The machine is shared: servers take turns in every round, and each figure is the best round.
for round in $(seq "$rounds"); do
  for server in echo harness; do
    program=vlmr_bench_echo
    [[ $server == harness ]] && program=vlmr_bench_server_harness
    start_server "$program"
    out=$("$client" rtt "$port" 1 "$pings")
    better "$server,med1" "$(value median_us <<<"$out")" 1
    better "$server,p991" "$(value p99_us <<<"$out")" 1
    better "$server,rate1" "$(value msgs_per_s <<<"$out")" 0
    out=$("$client" rtt "$port" 32 "$pings32")
    better "$server,med32" "$(value median_us <<<"$out")" 1
    better "$server,p9932" "$(value p99_us <<<"$out")" 1
    better "$server,rate32" "$(value msgs_per_s <<<"$out")" 0
    stop_server
    # A fresh process, so that its peak resident size is the binary message's.
    start_server "$program"
    out=$("$client" binary "$port" "$mib" 1)
    better "$server,bin" "$(value mib_per_s <<<"$out")" 0
    better "$server,rss" "$(peak_rss_mib)" 1
    stop_server
  done
done

row() {  # label key unit
  local e=${result[echo,$2]} h=${result[harness,$2]}
  awk -v l="$1" -v e="$e" -v h="$h" -v u="$3" 'BEGIN { printf "%-36s %12s %12s %8.2fx\n", l " (" u ")", e, h, h / e }'
}
printf "%-36s %12s %12s %9s\n" "figure" "echo" "harness" "ratio"
row "1 connection: median round trip" med1 us
row "1 connection: p99 round trip" p991 us
row "1 connection: messages per second" rate1 1/s
row "32 connections: median round trip" med32 us
row "32 connections: p99 round trip" p9932 us
row "32 connections: messages per second" rate32 1/s
row "$mib MiB binary: intake" bin MiB/s
row "$mib MiB binary: server peak RSS" rss MiB
