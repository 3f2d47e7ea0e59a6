#!/usr/bin/env bash
# The real agent under hostile pages (the stress test's attacks): resident size and descriptors
# with 1000 idle pages, and the round trip of another page's pings during each attack against
# the same pings with no attack, in one run. Needs the test services (a private cupsd).
#   bench/attacks/run.sh [BUILD_DIR] [ATTACK...]   (default build; agents on ports from 26160, or from
#   VLMR_BENCH_FIRST_PORT)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
cmake --build "$build" -j3 --target vlmr_bench_attacks >/dev/null
exec "$root/tests/env/with-services" "$build/bench/attacks/vlmr_bench_attacks" "${VLMR_BENCH_FIRST_PORT:-26160}" "$@"
