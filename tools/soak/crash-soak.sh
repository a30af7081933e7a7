#!/usr/bin/env bash
# Crash safety of both roads. Fax and mail jobs flow through Corvide (with the faxprint
# converter) to faxserverd and through Ostrel to aiosmtpd while one of the two programs is
# killed with SIGKILL at random moments and started again. Afterwards every job must be
# archived exactly once with its outcome, every fax and mail must have gone out exactly
# once, and no temporary file may be left behind.
#
# A ticket left with "InFax" 1 by a killed program is recovered once nobody has written it
# for an hour. The soak does not wait that hour: after a kill it backdates those tickets of
# the killed program's road, which is what the clock would have done.
#
# Usage: tools/soak/crash-soak.sh [JOBS [KILLS [SEED]]]   (50 jobs, 20 kills; not in CI)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-50}
kills=${2:-20}
seed=${3:-$$}
RANDOM=$seed
bin="$(pwd)/build/bin"
for program in corvide ostrel faxprint faxsubmit faxstat faxserverd; do
  [ -x "$bin/$program" ] || { echo "build first: tools/setup.sh" >&2; exit 1; }
done

soak=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-crash.XXXXXX")
work="$soak/work/" backup="$soak/backup/" registry="$soak/registry" run="$soak/run"
outbox="$soak/fax-outbox/" mailbox="$soak/mailbox/" temp="$soak/tmp"
keys="$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel"
mkdir -p "$work" "$backup" "$keys/Corvide" "$run" "$outbox" "$mailbox" "$temp"
chmod 700 "$run"
echo "crash-soak: seed $seed, working in $soak (kept when the soak fails)"

peer_pids=() corvide_pid="" ostrel_pid=""
cleanup() {
  for pid in $corvide_pid $ostrel_pid "${peer_pids[@]}"; do
    kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
  # Ostrel instances Corvide started are not our children.
  pkill -f "^$bin/ostrel" -U "$(id -u)" 2> /dev/null || true
  return 0
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 1 $(($2 * 5))); do
    grep -m1 -o "$3" "$1" 2> /dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Slow status answers keep each fax on the line long enough for kills to land mid-send.
"$bin/faxserverd" --port 0 --outbox "$outbox" --script slow-status,ok,ok \
  --transcript "$soak/faxserverd.log" > "$soak/faxserverd.out" 2>&1 &
peer_pids+=($!)
fax_port=$(wait_for "$soak/faxserverd.out" 10 'listening on .*:[0-9]*' | sed 's/.*://') ||
  { echo "crash-soak: faxserverd did not start" >&2; exit 1; }
/usr/bin/python3 tests/mail/smtp_sink.py "$mailbox" "$soak/smtp.port" 7200 > "$soak/smtp.out" 2>&1 &
peer_pids+=($!)
for _ in $(seq 1 100); do [ -s "$soak/smtp.port" ] && break; sleep 0.2; done
smtp_port=$(cat "$soak/smtp.port" 2> /dev/null) ||
  { echo "crash-soak: the SMTP server did not start" >&2; exit 1; }

cat > "$keys/Corvide.reg" << REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]
"workpath"="$work"
"backupPath"="$backup"
"FaxServerIp"="127.0.0.1:$fax_port"
"MailAp"="$bin/ostrel"
"RetryInterval"=dword:00000000
"suspend"=dword:00000000
REG
cat > "$keys/Corvide/FileType.reg" << REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]
"txt"="$bin/faxprint"
REG
cat > "$keys/Ostrel.reg" << REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Ostrel]
"SmtpServer"="127.0.0.1:$smtp_port"
"LOGINID"="gateway.example"
REG
chmod 600 "$keys"/*.reg "$keys"/Corvide/*.reg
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

# Every program that may hold the job of a road: the killed Ostrel is also any instance
# Corvide started for a mail.
kill_road() {
  local road=$1
  if [ "$road" = fax ]; then
    kill -KILL "$corvide_pid" 2> /dev/null || true
    wait "$corvide_pid" 2> /dev/null || true
  else
    pkill -KILL -f "^$bin/ostrel" -U "$(id -u)" 2> /dev/null || true
    wait "$ostrel_pid" 2> /dev/null || true
  fi
}

# Tickets the killed program left marked as transmitting are aged past the recovery limit.
backdate_transmissions() {
  local road=$1 ticket number
  for ticket in "$work"*.ini; do
    [ -e "$ticket" ] || continue
    grep -qi '^infax=1' "$ticket" || continue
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
}

archived() { find "$backup" -maxdepth 1 -name '*.ini' | wc -l; }

# Waits up to 10 s for a ticket of the road to be marked as transmitting.
wait_for_transmission() {
  local road=$1 ticket number
  for _ in $(seq 1 200); do
    for ticket in $(grep -lis '^infax=1' "$work"*.ini); do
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
  killed=$((killed + 1))
  echo "crash-soak: kill $killed ($road road) with $(archived) of $jobs archived"
  backdate_transmissions "$road"
  sleep "0.$((RANDOM % 10))"
  if [ "$road" = fax ]; then start_corvide; else start_ostrel; fi
done

deadline=$(($(date +%s) + jobs * 20 + 300))
while (($(archived) < jobs)); do
  if (($(date +%s) > deadline)); then
    echo "crash-soak: only $(archived) of $jobs jobs archived in time" >&2
    "$bin/faxstat" --workdir "$work" >&2 || true
    exit 1
  fi
  sleep 2
done
elapsed=$(($(date +%s) - started))
# The server clears aged temporaries at the end of a pass, at most once a minute.
sleep 4
backdate_temporaries
for _ in $(seq 1 90); do
  [ -z "$(find "$work" -mindepth 1 -print -quit)" ] && break
  sleep 2
done

status=0
/usr/bin/python3 - "$work" "$backup" "$outbox" "$mailbox" "$jobs" << 'PY' || status=1
import configparser, email, email.policy, glob, json, os, sys
work, backup, outbox, mailbox, jobs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
problems = []
archived = {}
for ticket in sorted(glob.glob(os.path.join(backup, "*.ini"))):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str.lower
    try:
        parser.read(ticket, encoding="latin-1")
        info, status = parser["information"], parser["Status"]
    except (configparser.Error, KeyError) as error:
        problems.append(f"{ticket}: torn ticket ({error})")
        continue
    title = info.get("faxtitle", "?")
    archived[title] = archived.get(title, 0) + 1
    if status.get("faxprogress") != "100" or status.get("infax", "0") != "0":
        problems.append(f"{ticket}: archived without its outcome ({dict(status)})")
    base = ticket[:-4]
    for extension in (".apf", ".txt"):
        if not os.path.exists(base + extension):
            problems.append(f"{base}{extension} missing from the archive")
faxes = {}
for record in glob.glob(os.path.join(outbox, "*.json")):
    data = json.load(open(record))
    if data.get("outcome") == "sent":
        title = data.get("header", {}).get("FaxTitle")
        faxes[title] = faxes.get(title, 0) + 1
mails = {}
for path in glob.glob(os.path.join(mailbox, "*.eml")):
    message = email.message_from_binary_file(open(path, "rb"), policy=email.policy.default)
    subject = str(message["Subject"])
    pictures = [p for p in message.walk()
                if (p.get_filename() or "").endswith(".gif") and p.get_content().startswith(b"GIF8")]
    if not pictures:
        problems.append(f"{path}: a mail without its pictures")
    mails[subject] = mails.get(subject, 0) + 1
for n in range(1, jobs + 1):
    title = f"crash-{n}"
    if archived.get(title) != 1:
        problems.append(f"{title}: {archived.get(title, 0)} archived tickets")
    sent = faxes if n % 2 else mails
    road = "fax" if n % 2 else "mail"
    if sent.get(title) != 1:
        problems.append(f"{title}: {road} sent {sent.get(title, 0)} times")
if sum(archived.values()) != jobs:
    problems.append(f"{sum(archived.values())} tickets archived for {jobs} jobs")
for p in problems:
    print("crash-soak:", p)
print(f"crash-soak: {jobs} jobs, {len(faxes)} faxes and {len(mails)} mails received, {len(problems)} problems")
sys.exit(1 if problems else 0)
PY

leftovers=$(find "$work" "$temp" -mindepth 1)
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
