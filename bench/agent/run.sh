#!/usr/bin/env bash
# The running vlmr4 against the bare Beast TLS WebSocket echo (bench/server/echo_server.cpp),
# same machine, same run: ping round trips on one connection (p50, p99), round trips on 32
# connections at once (throughput), one 256 MiB binary message (intake rate), and the agent's
# peak resident size over all of it. The agent runs as a page meets it: a scratch home with its
# settings, a vault made in advance by its own -c, the page's site on the allow list, dialogs
# answered at once (VLMR_DIALOG_LOG). Each figure is the best of VLMR_BENCH_ROUNDS rounds, the
# two servers taking turns, and is shown with its ratio to the echo and the goal.
#   bench/agent/run.sh [BUILD_DIR]   (default: build; ports VLMR_BENCH_PORT and the next, 26030)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
# The agent does not start without a CUPS scheduler: the private test one when none answers.
if [[ -z ${CUPS_SERVER:-} ]] && ! lpstat -r 2>/dev/null | grep -q "is running"; then
  exec tests/env/with-services "$0" "$@"
fi
cmake --build "$build" -j4 --target vlmr4 vlmr_bench_echo vlmr_bench_client >/dev/null
vlmr4=$(realpath "$build/agent/vlmr4")
bin=$build/bench/server
client=$bin/vlmr_bench_client
pings=${VLMR_BENCH_PINGS:-20000}
pings32=${VLMR_BENCH_PINGS32:-2000}
mib=${VLMR_BENCH_MIB:-256}
rounds=${VLMR_BENCH_ROUNDS:-3}
echo_port=${VLMR_BENCH_PORT:-26030}
agent_port=$((echo_port + 1))

work=$(mktemp -d /tmp/vlmr-bench-agent.XXXXXX)
chmod 0755 "$work"
pid=
stop_server() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

home=$work/home
mkdir -p "$home/.zentrovar/vlmr" "$work/vault" "$work/sane" "$work/tmp"
printf '<?xml version="1.0"?>\n<CONFIG Port="%s" VaultFileName="%s/vault/vault.db" />\n' "$agent_port" "$work" \
  >"$home/.zentrovar/vlmr/vlmr.config"
echo bench.test >"$home/.zentrovar/vlmr/allow_list"
: >"$work/sane/dll.conf"  # no scanner backends: nothing to probe at start
agent_env=(env -u DISPLAY USER=bench HOME="$home" QT_QPA_PLATFORM=offscreen VLMR_DIALOG_LOG="$work/dialogs.log"
  SANE_CONFIG_DIR="$work/sane" TMPDIR="$work/tmp")
"${agent_env[@]}" INSTALL_PKG_SESSION_ID=bench "$vlmr4" -c

start_server() {  # echo|agent -> sets pid and port
  if [[ $1 == echo ]]; then
    port=$echo_port
    "$bin/vlmr_bench_echo" "$port" &
  else
    port=$agent_port
    "${agent_env[@]}" "$vlmr4" 2>/dev/null &
  fi
  pid=$!
  for _ in $(seq 300); do
    if netstat -ltn | grep -q ":$port "; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$1 did not start on port $port" >&2
  exit 1
}
. bench/lib/rounds.sh
for round in $(seq "$rounds"); do
  for server in echo agent; do
    mode=rtt binary=binary
    [[ $server == agent ]] && mode=agent-rtt binary=agent-binary
    start_server $server
    out=$("$client" $mode "$port" 1 "$pings")
    better "$server,p50" "$(value median_us <<<"$out")" 1
    better "$server,p99" "$(value p99_us <<<"$out")" 1
    out=$("$client" $mode "$port" 32 "$pings32")
    better "$server,rate32" "$(value msgs_per_s <<<"$out")" 0
    if [[ $server == echo ]]; then
      # The echo keeps a binary message in memory: a fresh process, so that its peak is the
      # message's alone.
      stop_server
      start_server echo
    fi
    out=$("$client" $binary "$port" "$mib" 1)
    better "$server,bin" "$(value mib_per_s <<<"$out")" 0
    better "$server,rss" "$(peak_rss_mib)" 1
    stop_server
  done
done

row() {  # label key unit goal-text goal-test (awk on r = agent/echo and a = agent)
  local e=${result[echo,$2]} a=${result[agent,$2]}
  awk -v l="$1" -v e="$e" -v a="$a" -v u="$3" -v g="$4" -v t="$5" 'BEGIN {
    r = a / e
    ok = (t == "le1.5") ? r <= 1.5 : (t == "ge1") ? r >= 1.0 : (t == "ge0.8") ? r >= 0.8 : (t == "lt64") ? a < 64 : -1
    printf "%-38s %10s %10s %7.2fx  %-14s %s\n", l " (" u ")", e, a, r, g, ok < 0 ? "" : ok ? "met" : "NOT MET"
  }'
}
printf "%-38s %10s %10s %8s  %-14s\n" "figure" "echo" "vlmr4" "ratio" "goal"
row "ping, 1 connection: p50 round trip" p50 us "<= 1.5x echo" le1.5
row "ping, 1 connection: p99 round trip" p99 us "" none
row "ping, 32 connections: round trips" rate32 1/s ">= 1.0x echo" ge1
row "$mib MiB binary message: intake" bin MiB/s ">= 0.8x echo" ge0.8
row "peak resident size" rss MiB "< 64 MiB" lt64
if [[ -s $work/dialogs.log ]]; then echo "dialogs:"; cat "$work/dialogs.log"; fi
