#!/usr/bin/env bash
# Measures the CPU the conversion server uses while it scans a quiet work directory: it
# must sleep between its paced scan steps, so the target is at most 0.5 % of one core.
#
# usage: bench/idle_cpu.sh [build-dir] [seconds]
#   build-dir  holds bin/corvide (default: build); nothing is built
#   seconds    how long to sample (default: 30)
# Exit status 0 when the target is met.
set -euo pipefail

build_dir=${1:-build}
duration=${2:-30}
readonly target_percent=0.5
readonly tickets=100
readonly settle_seconds=2  # the first paint and timers of the window are start-up, not idle

if ! [[ $duration =~ ^[0-9]+$ ]] || ((duration < 1)); then
  echo "idle_cpu: the duration must be a whole number of seconds, got '$duration'" >&2
  exit 2
fi

corvide=$build_dir/bin/corvide
if [[ ! -x $corvide ]]; then
  # Also accept a build dir given relative to the repository root.
  repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  corvide=$repo_root/$build_dir/bin/corvide
fi
if [[ ! -x $corvide ]]; then
  echo "idle_cpu: no corvide executable in $build_dir/bin (build the corvide target first)" >&2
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
log=$tmp/corvide.log
mkdir -p "$work" "$backup" "$tmp/run" "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide"
chmod 700 "$tmp/run" "$registry"

# A registry text value: backslashes and quotes are its only escapes.
reg_text() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}

# Never started (every job already has its fax file), but the table must name a program.
printf '#!/bin/sh\nexit 0\n' >"$tmp/convert"
chmod 755 "$tmp/convert"

{
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]\n'
  printf '"workpath"=%s\n' "$(reg_text "$work")"
  printf '"backupPath"=%s\n' "$(reg_text "$backup")"
  printf '"suspend"=dword:00000000\n'
} >"$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg"
{
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]\n'
  printf '"txt"=%s\n' "$(reg_text "$tmp/convert")"
} >"$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/FileType.reg"
chmod 600 "$registry"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg \
  "$registry"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/FileType.reg

# Converted fax jobs waiting for the sender: each scan step reads one and queues its fax,
# and none of them ever leaves the directory, so the scan keeps going round.
for ((i = 0; i < tickets; i++)); do
  name=$(printf 'job%03d' "$i")
  printf '[information]\r\nFaxTitle=Order %d\r\nSender=Accounts\r\nReceiver=Purchasing\r\nFaxNumber=0301234%03d\r\nFaxFile=%s.txt\r\nMailOriginal=0\r\n[Status]\r\nFailTimes=0\r\nFaxProgress=0\r\nInfax=0\r\n' \
    "$i" "$i" "$name" >"$work$name.ini"
  printf 'Order %d\n' "$i" >"$work$name.txt"
  head -c 2048 /dev/zero | tr '\0' 'F' >"$work$name.apf"
done

QT_QPA_PLATFORM=offscreen VANTREL_REGISTRY_DIR=$registry XDG_RUNTIME_DIR=$tmp/run \
  "$corvide" >/dev/null 2>"$log" &
pid=$!

for ((waited = 0; waited < 200; waited++)); do
  if grep -q 'corvide: running' "$log" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_cpu: corvide exited during start-up:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q 'corvide: running' "$log"; then
  echo "idle_cpu: corvide did not report 'corvide: running' within 20 s" >&2
  exit 1
fi
sleep "$settle_seconds"

clk_tck=$(getconf CLK_TCK)

# utime + stime (fields 14 and 15) in clock ticks; the name in parentheses may hold blanks.
cpu_ticks() {
  local stat fields
  stat=$(<"/proc/$pid/stat")
  read -r -a fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}

steps_logged() {
  grep -c '^Fax job .* waits' "$log" || true
}

ticks_start=$(cpu_ticks)
time_start=$(date +%s%N)
steps_start=$(steps_logged)
sleep "$duration"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "idle_cpu: corvide exited while being sampled:" >&2
  cat "$log" >&2
  exit 1
fi
ticks_end=$(cpu_ticks)
time_end=$(date +%s%N)
steps_end=$(steps_logged)

ticks=$((ticks_end - ticks_start))
steps=$((steps_end - steps_start))
read -r wall percent < <(awk -v t="$ticks" -v hz="$clk_tck" -v ns="$((time_end - time_start))" \
  'BEGIN { w = ns / 1e9; printf "%.3f %.4f\n", w, 100 * t / hz / w }')
verdict=$(awk -v p="$percent" -v limit="$target_percent" 'BEGIN { print (p <= limit) ? "PASS" : "FAIL" }')

kill -TERM "$pid"
status=0
for ((waited = 0; waited < 100; waited++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "idle_cpu: corvide did not stop within 10 s of SIGTERM" >&2
  status=1
else
  wait "$pid" || status=$?
  pid=""
fi

echo "corvide:       $corvide"
echo "work dir:      $tickets converted fax tickets, scanning (suspend 0)"
echo "sampled:       ${wall} s wall, $ticks ticks of utime+stime at $clk_tck ticks/s"
echo "scan steps:    $steps handled fax jobs (the paced maximum is $((duration / 2)))"
echo "CPU:           ${percent} % of one core (target <= ${target_percent} %)"
echo "SIGTERM:       exit status $status"
echo "$verdict"
if [[ $verdict == PASS && $status -eq 0 ]]; then
  exit 0
fi
exit 1
