#!/usr/bin/env bash
# Canvas benchmark: 20 full-page 600 dpi bitmaps (text-like and photo-like) drawn through
# TCairoPsCanvas and submitted to the private cupsd, against the raw pixel writes (the I/O limit)
# and cairo's PostScript surface with its defaults, in the same run. cairo is slow: it gets
# CAIRO_PAGES pages (default 2); its figures are per page like the others.
# Usage: bench/printing/run.sh [BUILD_DIR]   (default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
pages=${PAGES:-20}
cairo_pages=${CAIRO_PAGES:-2}
bench=$build/bench/printing/canvas_bench
[ -x "$bench" ] || cmake --build "$build" --target canvas_bench

results=$("$root/tests/env/with-services" bash -c '
  set -euo pipefail
  echo "mode kind pages s/page bytes/page peakRSS-MB bitmap-MB"
  for kind in text photo; do
    "$0" raw "$kind" "$1"
    "$0" cairo "$kind" "$2"
    "$0" canvas "$kind" "$1"
  done' "$bench" "$pages" "$cairo_pages")
echo "$results"
echo "$results" | awk '
  NR > 1 { t[$1 "," $2] = $4; b[$1 "," $2] = $5; r[$1 "," $2] = $6; m = $7 }
  END {
    for (k = 1; k <= 2; k++) {
      kind = (k == 1) ? "text" : "photo"
      printf "%s: canvas/cairo time %.2f, canvas/raw time %.2f, canvas/cairo size %.2f, canvas RSS - bitmap %.0f MB\n",
        kind, t["canvas," kind] / t["cairo," kind], t["canvas," kind] / t["raw," kind],
        b["canvas," kind] / b["cairo," kind], r["canvas," kind] - m
    }
  }'
