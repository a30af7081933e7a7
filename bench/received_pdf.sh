#!/usr/bin/env bash
# A received fax to PDF: a 100-page fine G3 one-dimensional TIFF of typed text, as a fax
# modem's software stores it, made into a PDF by tiff2pdf and by our road to a fax file and
# its PDF (apftool fromtiff --pdf, one pass; the two verbs one after the other, fromtiff then
# topdf --compact, are timed too and give the same files). Prints the CPU time (user +
# system, median of 7 runs) of each, the PDF sizes, and checks ours: qpdf finds it sound,
# and pdftoppm draws its first and last page as the fax pages are. Exits 1 unless our CPU
# time (one pass) is at most a fifth of tiff2pdf's and our PDF at most 5 % larger.
# Usage: bench/received_pdf.sh [BUILD_DIR]   (default build; needs bin/apftool and
# bin/received_tiff, and tiff2pdf, qpdf, pdftoppm, pbmtext, pamsplit)
set -euo pipefail
build=${1:-build}
apftool=$(realpath "$build/bin/apftool")
received_tiff=$(realpath "$build/bin/received_tiff")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Lines of words typed in a fixed font, drawn twice their size on 100 A4 pages.
awk 'BEGIN { srand(7); split("the quick brown fox jumps over lazy dog fax gateway cover page document office report quarterly offer invoice payment due", w, " ");
  for (i = 0; i < 120; i++) { line = ""; for (j = 0; j < 12; j++) line = line w[int(rand() * 21) + 1] " "; print line } }' >text.txt
pbmtext -builtin fixed <text.txt >sheet.pbm
"$received_tiff" received.tif 100 <sheet.pbm

# Median of 7 runs of the command line given: CPU microseconds, user + system.
median_cpu() {
  local runs=()
  for _ in 1 2 3 4 5 6 7; do
    local times
    times=$({
      TIMEFORMAT='%U %S'
      time "$@" >/dev/null 2>&1
    } 2>&1)
    read -r u s <<<"$times"
    runs+=("$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%d", (u + s) * 1e6 }')")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 4p
}

theirs() { tiff2pdf -o theirs.pdf received.tif; }
ours() { "$apftool" fromtiff --pdf ours.pdf received.tif received.apf; }
two_verbs() {
  "$apftool" fromtiff received.tif two.apf
  "$apftool" topdf --compact two.apf two.pdf
}
theirs_cpu=$(median_cpu theirs)
ours_cpu=$(median_cpu ours)
two_cpu=$(median_cpu two_verbs)
theirs_size=$(stat -c %s theirs.pdf)
ours_size=$(stat -c %s ours.pdf)

status=0
if ! cmp -s ours.pdf two.pdf || ! cmp -s received.apf two.apf; then
  echo "fromtiff --pdf and fromtiff then topdf --compact give different files"
  status=1
fi
qpdf --check ours.pdf >qpdf.txt 2>&1 || {
  echo "qpdf finds our PDF unsound:"
  cat qpdf.txt
  status=1
}
# Drawn at the fax's own resolution, each page is the fax page, pixel for pixel.
"$apftool" topbm received.apf fax.pbm
pamsplit -quiet fax.pbm 'fax-%d.pbm'
for page in 1 100; do
  pdftoppm -r 204 -rx 204 -ry 196 -mono -f "$page" -l "$page" ours.pdf drawn
  drawn=$(ls drawn-*"$page".pbm)
  if ! cmp -s "$drawn" "fax-$((page - 1)).pbm"; then
    echo "page $page of our PDF is not drawn as the fax page"
    status=1
  fi
  rm -f drawn-*.pbm
done

awk -v oc="$ours_cpu" -v tc="$theirs_cpu" -v wc="$two_cpu" -v os="$ours_size" -v ts="$theirs_size" 'BEGIN {
  printf "100 fine pages, TIFF to fax file and PDF: ours (fromtiff --pdf) %.1f ms CPU, tiff2pdf %.1f ms CPU\n", oc / 1000, tc / 1000
  printf "the two verbs (fromtiff, then topdf --compact): %.1f ms CPU\n", wc / 1000
  printf "CPU ratio: tiff2pdf takes %.2fx ours (goal >= 5), %.2fx the two verbs\n", tc / oc, tc / wc
  printf "PDF size: ours %d bytes, tiff2pdf %d bytes, ours %.3f of theirs (goal <= 1.05)\n", os, ts, os / ts }'
if ! awk -v oc="$ours_cpu" -v tc="$theirs_cpu" 'BEGIN { exit !(tc >= 5 * oc) }'; then
  echo "FAIL: our CPU time is more than a fifth of tiff2pdf's"
  status=1
fi
if ! awk -v os="$ours_size" -v ts="$theirs_size" 'BEGIN { exit !(os <= 1.05 * ts) }'; then
  echo "FAIL: our PDF is more than 5 % larger than tiff2pdf's"
  status=1
fi
[ "$status" -eq 0 ] && echo PASS
exit "$status"
