#!/usr/bin/env bash
# Crash safety of both roads. Fax and mail jobs flow through Corvide (with the faxprint
# converter) to faxserverd and through Ostrel to aiosmtpd while one of the two programs is
# killed with SIGKILL at random moments and started again. Afterwards every job must be
# archived exactly once with its outcome, every fax and mail must have gone out exactly
# once – or again only because its program was killed after the server had taken it and
# before it could record that – and no temporary file may be left behind.
#
# A ticket left with "InFax" 1 by a killed program is recovered once nobody has written it
# for an hour. The soak does not wait that hour: after a kill it backdates those tickets of
# the killed program's road, which is what the clock would have done.
#
# Usage: tools/dev/soak/crash-soak.sh [JOBS [KILLS [SEED]]]   (50 jobs, 20 kills; not in CI)
set -euo pipefail
cd "$(dirname "$0")/../../.."
jobs=${1:-50}
kills=${2:-20}
seed=${3:-$$}
RANDOM=$seed
bin="$(pwd)/${BUILD_DIR:-build}/bin"  # BUILD_DIR names another build
# shellcheck source=../gateway_env.sh
source tools/dev/gateway_env.sh
require_programs corvide ostrel faxprint faxsubmit faxstat faxserverd

soak=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-crash.XXXXXX")
work="$soak/work/" backup="$soak/backup/" registry="$soak/registry" run="$soak/run"
outbox="$soak/fax-outbox/" mailbox="$soak/mailbox/" temp="$soak/tmp"
mkdir -p "$work" "$backup" "$run" "$outbox" "$mailbox" "$temp"
chmod 700 "$run"
echo "crash-soak: seed $seed, working in $soak (kept when the soak fails)"

corvide_pid="" ostrel_pid="" fax_pid="" smtp_pid=""
cleanup() {
  for pid in $corvide_pid $ostrel_pid $fax_pid $smtp_pid; do
    kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
  # The post-man Corvide started is not our child.
  end_postman TERM
  return 0
}
trap cleanup EXIT

# The running post-man of this soak: the process holding its instance lock in the soak's own
# runtime folder. Only a post-man of this soak can hold it, so nothing else is ever hit.
postman_lock() { echo "$run/vantrel/lock.TOstrelMailPostMan.instance"; }
postman_pid() {
  local lock pid fd
  lock=$(postman_lock)
  [ -e "$lock" ] || return 0
  # flock holders from the kernel's lock table, kept only when they have this very file open.
  for pid in $(awk '$2 == "FLOCK" && $4 == "WRITE" { print $5 }' /proc/locks | sort -u); do
    for fd in /proc/"$pid"/fd/*; do
      if [ "$(readlink "$fd" 2> /dev/null)" = "$lock" ]; then
        echo "$pid"
        return 0
      fi
    done
  done
}

# Ends the running post-man with the signal and waits (at most 10 s) until it has gone. A
# post-man Corvide starts meanwhile takes over the lock and is ended the same way.
end_postman() {
  local signal=$1 pid
  local ended=""
  for _ in $(seq 1 200); do
    pid=$(postman_pid)
    [ -n "$pid" ] || return 0
    if [ "$pid" != "$ended" ]; then
      echo "crash-soak: SIG$signal to the post-man $pid ($([ "$pid" = "$ostrel_pid" ] && echo \
        "started by this script" || echo "started by Corvide"))"
      ended=$pid
    fi
    kill "-$signal" "$pid" 2> /dev/null || true
    sleep 0.05
  done
  echo "crash-soak: the post-man $(postman_pid) did not end" >&2
}

# Slow status answers keep each fax on the line long enough for kills to land mid-send.
start_fax_server "$soak" "$outbox" --script slow-status,ok,ok || exit 1
start_smtp_server "$soak" "$mailbox" 7200 || exit 1
write_gateway_settings "$registry" "$work" "$backup" "$fax_port" "$smtp_port"
export QT_QPA_PLATFORM=offscreen VANTREL_REGISTRY_DIR="$registry" XDG_RUNTIME_DIR="$run" TMPDIR="$temp"

starts=0
start_corvide() {
  starts=$((starts + 1))
  "$bin/corvide" >> "$soak/corvide.log" 2>&1 &
  corvide_pid=$!
}
start_ostrel() {
  starts=$((starts + 1))
  "$bin/ostrel" >> "$soak/ostrel.log" 2>&1 &
  ostrel_pid=$!
}
start_ostrel
start_corvide

# Half the jobs are faxes, half are mails of the same letters as pictures.
for n in $(seq 1 "$jobs"); do
  printf 'Crash soak letter %d\n\nTo whom it may concern.\n' "$n" > "$soak/letter-$n.txt"
  if ((n % 2)); then to="555$n"; else to="reader$n@example.com"; fi
  "$bin/faxsubmit" --workdir "$work" --to "$to" --title "crash-$n" --sender soak@example.com \
    --receiver "Reader $n" --cover-text "Job $n" "$soak/letter-$n.txt" > /dev/null
done
echo "crash-soak: $jobs jobs submitted"

# The program that holds the jobs of a road: for mail, the running post-man, whether this
# script or Corvide started it.
kill_road() {
  local road=$1
  if [ "$road" = fax ]; then
    kill -KILL "$corvide_pid" 2> /dev/null || true
    wait "$corvide_pid" 2> /dev/null || true
  else
    end_postman KILL
    wait "$ostrel_pid" 2> /dev/null || true
  fi
}

# Tickets the killed program left marked as transmitting are aged past the recovery limit.
backdate_transmissions() {
  local road=$1 ticket number
  for ticket in "$work"*.ini; do
    [ -e "$ticket" ] || continue
    grep -qi '^infax=1' "$ticket" || continue
    [ -n "$(find "$ticket" -mmin -60)" ] || continue  # aged already
    number=$(sed -n 's/^FaxNumber=//p' "$ticket" | tr -d '\r')
    if { [ "$road" = mail ] && [[ $number == *@* ]]; } || { [ "$road" = fax ] && [[ $number != *@* ]]; }; then
      touch -d '-2 hours' "$ticket"
      echo "crash-soak: $(basename "$ticket") was left transmitting; recovered after the limit"
      recovered=$((recovered + 1))
    fi
  done
}

# Half-written temporaries of a killed writer are removed by the server once they are an
# hour old. Live writes last milliseconds, so one older than a few seconds is abandoned.
backdate_temporaries() {
  local temporary
  while IFS= read -r temporary; do
    touch -d '-2 hours' "$temporary"
    echo "crash-soak: $(basename "$temporary") was left half-written; aged past the limit"
  done < <(find "$work" -maxdepth 1 -type f -name '.*' ! -newermt '-3 seconds' -newermt '-1 hour' \
    -regextype posix-extended -regex '.*/\..+(\.[A-Za-z0-9]{6}|\.ini\.tmp)')
  # A converter's fax file whose converter has ended was handed to a server that was killed
  # before taking it; while the converter runs, the file is its own.
  local pid
  for temporary in "$work".faxprint-*.apf; do
    [ -e "$temporary" ] || continue
    pid=${temporary##*/.faxprint-}
    pid=${pid%%-*}
    [ -d "/proc/$pid" ] && continue
    [ -n "$(find "$temporary" -mmin -60)" ] || continue  # aged already
    touch -d '-2 hours' "$temporary"
    echo "crash-soak: $(basename "$temporary") was left by a killed server; aged past the limit"
  done
}

archived() { find "$backup" -maxdepth 1 -name '*.ini' | wc -l; }

# Waits up to 10 s for a ticket of the road to be marked as transmitting.
wait_for_transmission() {
  local road=$1 ticket number
  for _ in $(seq 1 200); do
    for ticket in $(grep -lis '^infax=1' "$work"*.ini); do
      [ -n "$(find "$ticket" -mmin -60)" ] || continue  # left by a killed program
      number=$(sed -n 's/^FaxNumber=//p' "$ticket" | tr -d '\r')
      if [[ $number == *@* ]]; then [ "$road" = mail ] && return 0; else [ "$road" = fax ] && return 0; fi
    done
    sleep 0.05
  done
}

started=$(date +%s)
killed=0 recovered=0
while ((killed < kills)) && (($(archived) < jobs)); do
  sleep "$((RANDOM % 6)).$((RANDOM % 10))"
  backdate_temporaries
  if ((RANDOM % 2)); then road=fax; else road=mail; fi
  # Every third kill waits for a transmission of its road to be under way.
  ((killed % 3 == 2)) && wait_for_transmission "$road"
  kill_road "$road"
  echo "$(date +%s.%N) $road" >> "$soak/kills.log"
  killed=$((killed + 1))
  echo "crash-soak: kill $killed ($road road) with $(archived) of $jobs archived"
  backdate_transmissions "$road"
  sleep "0.$((RANDOM % 10))"
  if [ "$road" = fax ]; then start_corvide; else start_ostrel; fi
done

wait_until_archived "$backup" "$jobs" $(($(date +%s) + jobs * 20 + 300)) "$work" || exit 1
elapsed=$(($(date +%s) - started))
# The server clears aged temporaries at the end of a pass, at most once a minute.
sleep 4
backdate_temporaries
# The server's lock on its work folder stays; it is no leftover.
for _ in $(seq 1 90); do
  [ -z "$(find "$work" -mindepth 1 ! -name .corvide.lock -print -quit)" ] && break
  sleep 2
done

fax_titles=$(seq -s, -f 'crash-%g' 1 2 "$jobs")
mail_titles=$(seq -s, -f 'crash-%g' 2 2 "$jobs")
status=0
touch "$soak/kills.log"
/usr/bin/python3 tools/dev/soak/check_archive.py "$backup" "$outbox" "$mailbox" "$fax_titles" \
  "$mail_titles" "$soak/kills.log" | sed 's/^check:/crash-soak:/' || status=1

leftovers=$(find "$work" "$temp" -mindepth 1 ! -path "$work.corvide.lock")
if [ -n "$leftovers" ]; then
  echo "crash-soak: left behind:" >&2
  echo "$leftovers" | sed 's/^/  /' >&2
  status=1
fi
echo "crash-soak: $killed kills, $recovered transmissions recovered, $starts starts; all archived in ${elapsed}s"
if ((status)); then
  echo "crash-soak: FAILED (seed $seed; files kept in $soak)" >&2
  exit 1
fi
echo "crash-soak: OK"
cleanup
trap - EXIT
rm -rf "$soak"
