#!/usr/bin/env bash
# Colour scan at 300 dpi of the SANE test backend's whole page (200 x 200 mm, colour pattern):
# through TScannerDevice straight to PNG and to JPEG, against scanimage writing the same scan
# as PNM and the same Qt codec converting that file. Wall time (median of RUNS) and peak RSS
# of each pipeline; the baseline's time is the sum of its two processes, its RSS the larger.
# Usage: bench/scan/run.sh [BUILD_DIR] (default build/); RUNS=N to change the run count.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
bench=$build/bench/scan/vlmr_scan_bench
[[ -x $bench ]] || cmake --build "$build" --target vlmr_scan_bench >/dev/null

work=$(mktemp -d /tmp/vlmr-scan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/sane"
echo test >"$work/sane/dll.conf"
cat >"$work/sane/test.conf" <<'CONF'
number_of_devices 1
test-picture "Color pattern"
tl_x 0.0
tl_y 0.0
br_x 200.0
br_y 200.0
CONF
export SANE_CONFIG_DIR=$work/sane

# Prints "seconds kilobytes" of one command.
measure() { /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1; cat "$work/time"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
maximum() { sort -n | tail -1; }

for format in png jpeg; do
  : >"$work/ours" ; : >"$work/base"
  for ((i = 0; i < runs; i++)); do
    measure "$bench" scan test:0 300 "$format" "$work/ours.$format" >>"$work/ours"
    read -r t1 m1 < <(measure scanimage -d test:0 --mode Color --resolution 300 \
      -l 0 -t 0 -x 200 -y 200 --format=pnm -o "$work/base.pnm")
    read -r t2 m2 < <(measure "$bench" convert "$work/base.pnm" "$format" "$work/base.$format")
    awk -v a="$t1" -v b="$t2" -v m="$m1" -v n="$m2" 'BEGIN {print a + b, (m > n ? m : n)}' >>"$work/base"
  done
  ot=$(cut -d' ' -f1 "$work/ours" | median); om=$(cut -d' ' -f2 "$work/ours" | maximum)
  bt=$(cut -d' ' -f1 "$work/base" | median); bm=$(cut -d' ' -f2 "$work/base" | maximum)
  size=$(stat -c %s "$work/ours.$format")
  cmp -s "$work/ours.$format" "$work/base.$format" && same=identical || same=different
  printf '%-4s agent %5.2f s %7d KiB | scanimage+convert %5.2f s %7d KiB | time x%.2f, RSS x%.2f | %d bytes, output %s\n' \
    "$format" "$ot" "$om" "$bt" "$bm" "$(awk -v a="$ot" -v b="$bt" 'BEGIN {print a / b}')" "$(awk -v a="$om" -v b="$bm" 'BEGIN {print a / b}')" "$size" "$same"
done
