#!/usr/bin/env bash
# The print-job benchmark: a 200 MiB raw job and a ZIP job of 50 text files, sent to the real
# agent over TLS WebSocket and printed on the private cupsd's capture queue vlmr_raw, against the
# same message sent to a bare Beast TLS WebSocket echo plus "lp" of the same files to the same
# queue, in the same run. Figures: seconds to "Parsing OK" (echo: to its reply), to the last
# job status (baseline: until CUPS has every lp job's bytes), and the agent's peak RSS. Each
# figure is the best of VLMR_BENCH_ROUNDS rounds; the agent is a fresh process per job.
#   bench/printjobs/run.sh [BUILD_DIR]   (ports 26720-26721; starts the test services itself)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
if [[ -z ${VLMR_CUPS_CAPTURE_DIR:-} ]]; then
  export VLMR_CUPS_PORT_FIRST=${VLMR_CUPS_PORT_FIRST:-26750} VLMR_CUPS_PORT_LAST=${VLMR_CUPS_PORT_LAST:-26799}
  exec tests/env/with-services "$0" "$build"
fi
cmake --build "$build" -j3 --target vlmr4 vlmr_bench_echo vlmr_bench_printjob >/dev/null
vlmr4=$(realpath "$build/agent/vlmr4")
client=$build/bench/printjobs/vlmr_bench_printjob
echo_server=$build/bench/server/vlmr_bench_echo
agent_port=26720 echo_port=26721
mib=${VLMR_BENCH_MIB:-200}
files=${VLMR_BENCH_FILES:-50}
rounds=${VLMR_BENCH_ROUNDS:-3}

work=$(mktemp -d /tmp/vlmr-bench-print.XXXXXX)
chmod 0755 "$work"
pid=
stop() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=
}
trap 'stop; rm -rf "$work"' EXIT

home="$work/home"
mkdir -p "$home/.zentrovar/vlmr" "$work/vault" "$work/tmp" "$work/raw" "$work/zip"
printf '<?xml version="1.0"?>\n<CONFIG Port="%s" VaultFileName="%s/vault/vault.db" />\n' "$agent_port" "$work" \
  >"$home/.zentrovar/vlmr/vlmr.config"
echo bench.test >"$home/.zentrovar/vlmr/allow_list"
agent_env=(env -u DISPLAY -u TEMP -u TMP USER=bench HOME="$home" QT_QPA_PLATFORM=offscreen
  VLMR_DIALOG_LOG="$work/dialogs.log" TMPDIR="$work/tmp")
"${agent_env[@]}" INSTALL_PKG_SESSION_ID=bench "$vlmr4" -c >/dev/null 2>&1

"$client" make-raw "$work/raw.msg" "$work/raw" "$mib"
"$client" make-zip "$work/zip.msg" "$work/zip" "$files"

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "the server ended" >&2; exit 1; }
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  exit 1
}
value() { awk -v k="$1" '$1 == k { print $2 }'; }
now() { date +%s.%N; }
# Waits until CUPS has handed every job's bytes to the capture backend.
wait_captured() {  # job ids...
  local id
  for id in "$@"; do
    until [[ -f $VLMR_CUPS_CAPTURE_DIR/vlmr_raw-$id.data ]]; do sleep 0.01; done
  done
}

declare -A best
keep() {  # key value [max]: the lowest of the rounds (the highest with max)
  local old=${best[$1]:-}
  if [[ -z $old ]] || awk -v n="$2" -v o="$old" -v m="${3:-}" 'BEGIN { exit !(m ? n > o : n < o) }'; then best[$1]=$2; fi
}

for round in $(seq "$rounds"); do
  for job in raw zip; do
    # The agent, fresh, so that its peak resident size is this job's.
    "${agent_env[@]}" "$vlmr4" >/dev/null 2>&1 &
    pid=$!
    wait_port "$agent_port"
    out=$("$client" agent "$agent_port" "$work/$job.msg")
    rss=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
    stop
    [[ $(value closed_s <<<"$out") != -1* ]] || { echo "agent: $out" >&2; exit 1; }
    keep "$job,agent_parsed" "$(value parsed_s <<<"$out")"
    keep "$job,agent_last" "$(value last_status_s <<<"$out")"
    keep "$job,agent_rss" "$rss" max
    rm -f "$VLMR_CUPS_CAPTURE_DIR"/vlmr_raw-*

    # The baseline: the same message to the echo, then lp of the same files.
    "$echo_server" "$echo_port" &
    pid=$!
    wait_port "$echo_port"
    reply=$("$client" echo "$echo_port" "$work/$job.msg" | value reply_s)
    stop
    start=$(now)
    ids=()
    for file in "$work/$job"/*; do
      ids+=("$(lp -d vlmr_raw "$file" | sed -n 's/^request id is vlmr_raw-\([0-9]*\).*/\1/p')")
    done
    wait_captured "${ids[@]}"
    lp_s=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
    keep "$job,echo_reply" "$reply"
    keep "$job,lp" "$lp_s"
    keep "$job,echo_lp" "$(awk -v a="$reply" -v b="$lp_s" 'BEGIN { printf "%.3f", a + b }')"
    rm -f "$VLMR_CUPS_CAPTURE_DIR"/vlmr_raw-*
  done
done

row() {  # label agent-key echo-key
  local a=${best[$1,$2]} e=${best[$1,$3]}
  awk -v l="$1" -v n="$4" -v a="$a" -v e="$e" 'BEGIN { printf "%-4s %-34s %9.3f s %9.3f s %7.2fx\n", l, n, a, e, a / e }'
}
printf "%-39s %11s %11s %8s\n" "job  figure" "agent" "baseline" "ratio"
for job in raw zip; do
  row "$job" agent_parsed echo_reply "to \"Parsing OK\" / echo reply"
  row "$job" agent_last echo_lp "to last status / echo + lp done"
  printf "%-4s %-34s %11s %9.3f s\n" "$job" "(of which lp until CUPS has it)" "" "${best[$job,lp]}"
  printf "%-4s %-34s %9s MiB (highest round)\n" "$job" "agent peak RSS" "${best[$job,agent_rss]}"
done
echo "(raw: $mib MiB; zip: $files text files; best of $rounds rounds)"
