#!/usr/bin/env bash
# Our fax tool against netpbm and cat, whole programs on the same input, best of 5 runs:
#   coding a 100-page fine A4 document: apftool frompbm --fine vs pbmtog3 (goal: 2x faster)
#   joining two 100-page files: apftool combine vs cat of the same bytes (goal: at least
#   half of cat's throughput)
# Usage: bench/faxpages/apf_peers.sh [BUILD_DIR]   (default build)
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

# Best of 5 runs of the command line given: "WALL CPU" in microseconds, CPU being user +
# system time. On a machine shared with other work the CPU figure is the steadier one.
best() {
  local wall=0 cpu=0
  for _ in 1 2 3 4 5; do
    local times
    times=$({
      TIMEFORMAT='%R %U %S'
      time "$@" 2>/dev/null
    } 2>&1)
    read -r w u s <<<"$times"
    local took_wall took_cpu
    took_wall=$(awk -v w="$w" 'BEGIN { printf "%d", w * 1e6 }')
    took_cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%d", (u + s) * 1e6 }')
    if [ "$wall" -eq 0 ] || [ "$took_wall" -lt "$wall" ]; then wall=$took_wall; fi
    if [ "$cpu" -eq 0 ] || [ "$took_cpu" -lt "$cpu" ]; then cpu=$took_cpu; fi
  done
  echo "$wall $cpu"
}

ours() { "$apftool" frompbm --fine pages.pbm ours.apf; }
theirs() { pbmtog3 tall.pbm >theirs.g3; }
read -r ours_wall ours_cpu <<<"$(best ours)"
read -r theirs_wall theirs_cpu <<<"$(best theirs)"
awk -v ow="$ours_wall" -v oc="$ours_cpu" -v tw="$theirs_wall" -v tc="$theirs_cpu" 'BEGIN {
  printf "encode 100 fine A4 pages: apftool frompbm %.1f ms wall, %.1f ms CPU; pbmtog3 %.1f ms wall, %.1f ms CPU\n", ow / 1000, oc / 1000, tw / 1000, tc / 1000
  printf "encode ratio: %.2fx faster by wall time, %.2fx by CPU time (goal >= 2)\n", tw / ow, tc / oc }'

cp ours.apf a.apf
cp ours.apf b.apf
size=$(($(stat -c %s a.apf) + $(stat -c %s b.apf)))
# Both write a new file each time, as a join into a new output does (a join over an
# existing file also waits for the disk; apf_bench measures that one too).
join() {
  rm -f joined.apf
  "$apftool" combine a.apf b.apf 1 joined.apf
}
concatenate() {
  rm -f catted.apf
  cat a.apf b.apf >catted.apf
}
read -r join_wall join_cpu <<<"$(best join)"
read -r cat_wall cat_cpu <<<"$(best concatenate)"
awk -v jw="$join_wall" -v jc="$join_cpu" -v cw="$cat_wall" -v cc="$cat_cpu" -v s="$size" 'BEGIN {
  printf "join two 100-page files (%.1f MB): apftool combine %.1f ms wall (%.0f MB/s), %.1f ms CPU; cat %.1f ms wall (%.0f MB/s), %.1f ms CPU\n",
    s / 1e6, jw / 1000, s / jw, jc / 1000, cw / 1000, s / cw, cc / 1000
  printf "join throughput: %.2f of cat by wall time, %.2f by CPU time (goal >= 0.5)\n", cw / jw, cc / jc }'
