#!/usr/bin/env bash
# Time from the agent's end to its new start under vlmr_daemon with the program's own intervals.
# A stub agent that lives LIFE seconds and exits with code 1 stamps its start and end; the figure
# is the median gap, also given as a ratio to the one-second round (the baseline).
# Usage: bench/daemon_restart.sh [build folder] [runs] [agent life in seconds, e.g. 0 or 0.4]
set -euo pipefail
build=${1:-build}
runs=${2:-8}
life=${3:-0}
daemon=$(realpath "$build/daemon/vlmr_daemon")
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/agent" "$work/rec"
cat > "$work/agent/vlmr4" <<STUB
#!/bin/sh
date +%s%N >> "$work/rec/starts"
sleep $life
date +%s%N >> "$work/rec/ends"
exit 1
STUB
chmod 755 "$work/agent/vlmr4"
HOME="$work/home" VLMR_DAEMON_AGENT_DIR="$work/agent" "$daemon" -r >/dev/null &
pid=$!
started() { if [ -f "$work/rec/starts" ]; then wc -l < "$work/rec/starts"; else echo 0; fi; }
while [ "$(started)" -le "$runs" ]; do sleep 0.2; done
kill "$pid"
paste <(head -n "$runs" "$work/rec/ends") <(sed -n "2,$((runs + 1))p" "$work/rec/starts") |
  awk '{ printf "%.1f\n", ($2 - $1) / 1e6 }' | sort -n > "$work/gaps"
median=$(awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }' "$work/gaps")
echo "agent life ${life}s, runs $runs, gaps (ms): $(tr '\n' ' ' < "$work/gaps")"
echo "median gap ${median} ms = $(awk -v m="$median" 'BEGIN { printf "%.3f", m / 1000 }') x the 1000 ms round"
