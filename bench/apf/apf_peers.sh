#!/usr/bin/env bash
# Our fax tool against netpbm and cat, whole programs on the same input, best of 5 runs:
#   coding a 100-page fine A4 document: apftool frompbm --fine vs pbmtog3 (goal: 2x faster)
#   joining two 100-page files: apftool combine vs cat of the same bytes (goal: at least
#   half of cat's throughput)
# Usage: bench/apf/apf_peers.sh [BUILD_DIR]   (default build)
set -euo pipefail
build=${1:-build}
apftool=$(realpath "$build/bin/apftool")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# One typed page, fine A4 (1728 x 2287), as 100 images for us and, since pbmtog3 codes
# only the first image of a stream, as one image of the same 100 pages for pbmtog3.
awk 'BEGIN { srand(1); split("the quick brown fox jumps over lazy dog fax gateway cover page document office report quarterly offer invoice", w, " ");
  for (i = 0; i < 88; i++) { line = ""; for (j = 0; j < 14; j++) line = line w[int(rand() * 19) + 1] " "; print line } }' >text.txt
pbmtext -builtin fixed <text.txt | pnmenlarge 2 |
  pnmpad -white -width 1728 -height 2287 -halign 0.5 -valign 0.5 >page.pbm
rowbytes=$((216 * 2287))
for _ in $(seq 100); do cat page.pbm; done >pages.pbm
{
  printf 'P4\n1728 %d\n' $((2287 * 100))
  for _ in $(seq 100); do tail -c "$rowbytes" page.pbm; done
} >tall.pbm

# Best wall time of 5 runs, in microseconds, of the command line given.
best() {
  local best=0
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    local took=$(((end - start) / 1000))
    if [ "$best" -eq 0 ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  echo "$best"
}

ours() { "$apftool" frompbm --fine pages.pbm ours.apf; }
theirs() { pbmtog3 tall.pbm >theirs.g3; }
ours_us=$(best ours)
theirs_us=$(best theirs)
awk -v o="$ours_us" -v t="$theirs_us" 'BEGIN {
  printf "encode 100 fine A4 pages: apftool frompbm %.1f ms, pbmtog3 %.1f ms, ratio %.2fx faster (goal >= 2)\n", o / 1000, t / 1000, t / o }'

cp ours.apf a.apf
cp ours.apf b.apf
size=$(($(stat -c %s a.apf) + $(stat -c %s b.apf)))
join() { "$apftool" combine a.apf b.apf 1 joined.apf; }
concatenate() { cat a.apf b.apf >catted.apf; }
join_us=$(best join)
cat_us=$(best concatenate)
awk -v j="$join_us" -v c="$cat_us" -v s="$size" 'BEGIN {
  printf "join two 100-page files (%.1f MB): apftool combine %.1f ms (%.0f MB/s), cat %.1f ms (%.0f MB/s), ratio %.2f of cat (goal >= 0.5)\n",
    s / 1e6, j / 1000, s / j, c / 1000, s / c, c / j }'
