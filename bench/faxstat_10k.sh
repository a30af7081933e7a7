#!/usr/bin/env bash
# Times faxstat over a work directory of 10,000 tickets (goal: under two seconds).
set -euo pipefail
build=${1:-build}
count=${2:-10000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/work"
for i in $(seq 1 "$count"); do
  printf '[information]\r\nFaxTitle=Job %d\r\nSender=Ann\r\nReceiver=Bob\r\nFaxNumber=0123%d\r\nFaxFile=job%d.txt\r\n[Status]\r\nInfax=0\r\nFaxProgress=%d\r\nFailTimes=1\r\nFaxTime=2026-12-11 10:00:00\r\n' \
    "$i" "$i" "$i" $((i % 101)) > "$dir/work/job$i.ini"
  [ $((i % 3)) -eq 0 ] && : > "$dir/work/job$i.apf"
done
start=$(date +%s.%N)
"$build/bin/faxstat" --workdir "$dir/work" --json > "$dir/out.json"
end=$(date +%s.%N)
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
jobs=$(/usr/bin/python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))))" "$dir/out.json")
echo "faxstat: $jobs tickets in ${seconds} s"
if awk -v s="$seconds" 'BEGIN { exit !(s < 2) }'; then echo PASS; else echo FAIL; exit 1; fi
