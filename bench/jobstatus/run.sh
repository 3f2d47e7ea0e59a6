#!/usr/bin/env bash
# Runs the job-status benchmark against the private cupsd, which is allowed enough jobs for it.
# Usage: bench/jobstatus/run.sh [build folder] [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
cmake --build "$build" --target jobstatus_bench >/dev/null
# The machine is shared: repeat, interleave the two sides, and compare medians.
(($#)) || set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
VLMR_CUPS_MAX_JOBS=2000 tests/env/with-services "$build/bench/jobstatus/jobstatus_bench" "$@"
