#!/usr/bin/env bash
# Measures the CPU a program of the gateway uses while it idles: the conversion server
# scanning a quiet work directory, or the mail post-man searching its search directory. Both
# must sleep between their paced steps, so the target is at most 0.5 % of one core.
#
# usage: bench/idle_cpu.sh [build-dir] [seconds] [program]
#   build-dir  holds bin/corvide and bin/ostrel (default: build); nothing is built
#   seconds    how long to sample (default: 30)
#   program    corvide (default) or ostrel
# Exit status 0 when the target is met.
set -euo pipefail

build_dir=${1:-build}
duration=${2:-30}
program=${3:-corvide}
readonly target_percent=0.5
readonly tickets=100
readonly settle_seconds=2  # the first paint and timers of the window are start-up, not idle

if ! [[ $duration =~ ^[0-9]+$ ]] || ((duration < 1)); then
  echo "idle_cpu: the duration must be a whole number of seconds, got '$duration'" >&2
  exit 2
fi
if [[ $program != corvide && $program != ostrel ]]; then
  echo "idle_cpu: the program must be corvide or ostrel, got '$program'" >&2
  exit 2
fi

binary=$build_dir/bin/$program
if [[ ! -x $binary ]]; then
  # Also accept a build dir given relative to the repository root.
  repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  binary=$repo_root/$build_dir/bin/$program
fi
if [[ ! -x $binary ]]; then
  echo "idle_cpu: no $program executable in $build_dir/bin (build the $program target first)" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/idle_cpu.XXXXXX")
pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

work=$tmp/work/
backup=$tmp/backup/
registry=$tmp/registry
log=$tmp/$program.log
keys=$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel
mkdir -p "$work" "$backup" "$tmp/run" "$keys/Corvide"
chmod 700 "$tmp/run" "$registry"

# A registry text value: backslashes and quotes are its only escapes.
reg_text() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}

# The server scanning its work directory.
set_up_corvide() {
  # Never started (every job already has its fax file), but the table must name a program.
  printf '#!/bin/sh\nexit 0\n' >"$tmp/convert"
  chmod 755 "$tmp/convert"

  {
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n'
    printf '"workpath"=%s\n' "$(reg_text "$work")"
    printf '"backupPath"=%s\n' "$(reg_text "$backup")"
    printf '"suspend"=dword:00000000\n'
    printf '"RetryInterval"=dword:%08x\n' 30
  } >"$keys/Corvide.reg"
  {
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]\n'
    printf '"txt"=%s\n' "$(reg_text "$tmp/convert")"
  } >"$keys/Corvide/FileType.reg"
  chmod 600 "$keys/Corvide.reg" "$keys/Corvide/FileType.reg"

  # Converted fax jobs none of which is due: each was tried a moment ago and waits for the
  # 30-minute retry interval. Each scan step reads one and queues its fax, whose handler
  # finds the gate closed; none ever leaves the directory, so the scan keeps going round.
  local tried
  tried=$(date '+%Y-%m-%d %H:%M:%S')
  for ((i = 0; i < tickets; i++)); do
    name=$(printf 'job%03d' "$i")
    printf '[information]\r\nFaxTitle=Order %d\r\nSender=Accounts\r\nReceiver=Purchasing\r\nFaxNumber=0301234%03d\r\nFaxFile=%s.txt\r\nMailOriginal=0\r\n[Status]\r\nFailTimes=1\r\nFaxProgress=0\r\nInfax=0\r\nFaxTime=%s\r\n' \
      "$i" "$i" "$name" "$tried" >"$work$name.ini"
    printf 'Order %d\n' "$i" >"$work$name.txt"
    head -c 2048 /dev/zero | tr '\0' 'F' >"$work$name.apf"
  done
  workload="$tickets converted fax tickets tried within 30 minutes (the retry interval), scanning"
}

# The post-man searching its search directory. No mail server is set: nothing is due.
set_up_ostrel() {
  {
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Ostrel]\n'
    printf '"SearchPath"=%s\n' "$(reg_text "$work")"
    printf '"AutoSearch"=dword:00000001\n'
  } >"$keys/Ostrel.reg"
  chmod 600 "$keys/Ostrel.reg"

  # Mail jobs none of which is due: every other one is mailed and waits for the server to
  # archive it, the others were tried a moment ago and wait for the 10-minute gate. Each
  # search step takes one and reads it, and none ever leaves, so the search keeps going round.
  local tried
  tried=$(date '+%Y-%m-%d %H:%M:%S')
  for ((i = 0; i < tickets; i++)); do
    name=$(printf 'mail%03d' "$i")
    if ((i % 2 == 0)); then
      status='FaxProgress=100\r\nInfax=0\r\nFaxTime=%s\r\n'
    else
      status='FaxProgress=0\r\nInfax=0\r\nFaxTime=%s\r\n'
    fi
    # shellcheck disable=SC2059  # the status lines are a format of their own
    printf "[information]\r\nFaxTitle=Order %d\r\nSender=accounts@example.com\r\nReceiver=Purchasing\r\nFaxNumber=buyer%03d@example.com\r\nFaxFile=%s.txt\r\nMailOriginal=0\r\n[Status]\r\n$status" \
      "$i" "$i" "$name" "$tried" >"$work$name.ini"
    printf 'Order %d\n' "$i" >"$work$name.txt"
    head -c 2048 /dev/zero | tr '\0' 'F' >"$work$name.apf"
  done
  workload="$tickets mail tickets not due (mailed, or tried within 10 minutes), Auto Search on"
}

case $program in
  corvide) set_up_corvide ;;
  ostrel) set_up_ostrel ;;
esac
QT_QPA_PLATFORM=offscreen VANTREL_REGISTRY_DIR=$registry XDG_RUNTIME_DIR=$tmp/run TMPDIR=$tmp \
  "$binary" >/dev/null 2>"$log" &
pid=$!

for ((waited = 0; waited < 200; waited++)); do
  if grep -q "$program: running" "$log" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_cpu: $program exited during start-up:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "$program: running" "$log"; then
  echo "idle_cpu: $program did not report '$program: running' within 20 s" >&2
  exit 1
fi
sleep "$settle_seconds"

clk_tck=$(getconf CLK_TCK)

# Time on the CPU of each thread in nanoseconds ("TID NS" lines). The scheduler's own count
# is exact, where utime+stime are sampled at the clock tick and scatter on a virtual machine.
thread_cpu_ns() {
  local stat run rest
  for stat in /proc/"$pid"/task/*/schedstat; do
    read -r run rest < "$stat" 2>/dev/null || continue
    echo "$(basename "$(dirname "$stat")") $run"
  done
}

# utime + stime (fields 14 and 15) in clock ticks; the name in parentheses may hold blanks.
cpu_ticks() {
  local stat fields
  stat=$(<"/proc/$pid/stat")
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}

# Tickets read at least once so far. Nothing writes them, so on a file system that keeps
# access times the way Linux does by default (relatime) the first read of a ticket leaves
# its access time above its modification time. A pass over all of them takes 200 s.
tickets_read() {
  stat -c '%X %Y' "$work"*.ini | awk '$1 > $2 { n++ } END { print n + 0 }'
}

ticks_start=$(cpu_ticks)
threads_start=$(thread_cpu_ns)
time_start=$(date +%s%N)
steps_start=$(tickets_read)
sleep "$duration"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "idle_cpu: $program exited while being sampled:" >&2
  cat "$log" >&2
  exit 1
fi
ticks_end=$(cpu_ticks)
threads_end=$(thread_cpu_ns)
time_end=$(date +%s%N)
steps_end=$(tickets_read)

ticks=$((ticks_end - ticks_start))
steps=$((steps_end - steps_start))
# Threads that ended meanwhile are missed; a thread that started counts from its start.
cpu_ns=$(awk 'NR == FNR { start[$1] = $2; next } { used += $2 - ($1 in start ? start[$1] : 0) }
  END { printf "%d\n", used }' <(echo "$threads_start") <(echo "$threads_end"))
read -r wall percent tick_percent < <(awk -v t="$ticks" -v hz="$clk_tck" -v cpu="$cpu_ns" \
  -v ns="$((time_end - time_start))" \
  'BEGIN { w = ns / 1e9; printf "%.3f %.4f %.4f\n", w, 100 * cpu / 1e9 / w, 100 * t / hz / w }')
verdict=$(awk -v p="$percent" -v limit="$target_percent" 'BEGIN { print (p <= limit) ? "PASS" : "FAIL" }')

kill -TERM "$pid"
status=0
for ((waited = 0; waited < 100; waited++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "idle_cpu: $program did not stop within 10 s of SIGTERM" >&2
  status=1
else
  wait "$pid" || status=$?
  pid=""
fi

printf '%-15s%s\n' "$program:" "$binary"
echo "work dir:      $workload"
echo "sampled:       ${wall} s wall, $((cpu_ns / 1000)) us on the CPU (scheduler's count);"
echo "               $ticks ticks of utime+stime at $clk_tck ticks/s (${tick_percent} %)"
echo "steps:         $steps tickets read for the first time (one step every 2 s: at most $((duration / 2 + 1)))"
echo "CPU:           ${percent} % of one core (target <= ${target_percent} %)"
echo "SIGTERM:       exit status $status"
echo "$verdict"
if [[ $verdict == PASS && $status -eq 0 ]]; then
  exit 0
fi
exit 1
