#!/usr/bin/env bash
# PDF printing benchmark, per page at 600 dpi, text pages and photo pages: the PDF pipeline
# (TFileWPDF to the PostScript queue of the private cupsd, until the capture backend has the
# job) against QtPdf rendering alone and against lp of the same PDF through CUPS's own filters,
# in the same run; then a 100-page PDF page after page, with the resident size after each page;
# then the page count and every page size of flat 20,000- and 100,000-page PDFs of 1 x 1 pt.
# Usage: bench/printfiles/run.sh [BUILD_DIR]   (default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
text_pages=${TEXT_PAGES:-10}
photo_pages=${PHOTO_PAGES:-4}
bench=$build/bench/printfiles/pdf_bench
[ -x "$bench" ] || cmake --build "$build" --target pdf_bench
# The pipeline's renderer process; an older tree without one ignores it.
export VLMR_PDF_RENDERER=${VLMR_PDF_RENDERER:-$build/agent/vlmr_pdf_render}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" make text "$text_pages" "$work/text.pdf"
"$bench" make photo "$photo_pages" "$work/photo.pdf"
"$bench" make text 100 "$work/hundred.pdf"

"$root/tests/env/with-services" bash -c '
  set -euo pipefail
  bench=$1 work=$2
  lp_per_page() {  # seconds per page from lp until the capture backend has the job
    local pdf=$1 pages=$2 start id
    start=$(date +%s.%N)
    id=$(lp -d vlmr_ps "$pdf" | sed -n "s/.*vlmr_ps-\([0-9]*\).*/\1/p")
    while [ ! -e "$VLMR_CUPS_CAPTURE_DIR/vlmr_ps-$id.data" ]; do sleep 0.02; done
    echo "lp $pages $(echo "($(date +%s.%N) - $start) / $pages" | bc -l | xargs printf %.3f)"
  }
  for kind in text photo; do
    pages=$(pdfinfo "$work/$kind.pdf" | sed -n "s/^Pages: *//p")
    echo "== $kind ($pages pages): mode pages s/page peakRSS-MB"
    "$bench" render "$work/$kind.pdf"
    "$bench" pipeline "$work/$kind.pdf" vlmr_ps
    lp_per_page "$work/$kind.pdf" "$pages"
  done
  echo "== 100 text pages, one document"
  "$bench" flat "$work/hundred.pdf"
  if "$bench" pages 0 >/dev/null 2>&1; then
    echo "== page count and sizes of flat PDFs: pages seconds"
    "$bench" pages 20000
    "$bench" pages 100000
  fi
' _ "$bench" "$work"
