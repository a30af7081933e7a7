#!/usr/bin/env bash
# Pushes many fax jobs through the whole fax road (faxsubmit, Corvide, the faxprint
# converter, faxserverd) with the fax server failing one attempt in five, then checks that
# every job ended archived with its outcome, none was lost and none was sent twice.
# Usage: tools/soak/fax-soak.sh [JOBS]   (50 by default; not part of the test suite)
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${1:-50}
bin="$(pwd)/build/bin"
for program in corvide faxprint faxsubmit faxserverd; do
  [ -x "$bin/$program" ] || { echo "build first: tools/setup.sh" >&2; exit 1; }
done

soak=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-soak.XXXXXX")
work="$soak/work/" backup="$soak/backup/" registry="$soak/registry" run="$soak/run"
mkdir -p "$work" "$backup" "$soak/outbox" "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide" "$run"
chmod 700 "$run"
server_pid="" corvide_pid=""
cleanup() {
  [ -n "$corvide_pid" ] && kill "$corvide_pid" 2>/dev/null && wait "$corvide_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT
echo "soak: working in $soak (kept when the soak fails)"

"$bin/faxserverd" --port 0 --outbox "$soak/outbox" --script ok,ok,ok,ok,fail \
  --transcript "$soak/transcript.log" > "$soak/faxserverd.out" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$soak/faxserverd.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "soak: faxserverd did not start" >&2; exit 1; }

cat > "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg" <<REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]
"workpath"="$work"
"backupPath"="$backup"
"FaxServerIp"="127.0.0.1:$port"
"RetryInterval"=dword:00000000
"suspend"=dword:00000000
REG
cat > "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/FileType.reg" <<REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]
"txt"="$bin/faxprint"
REG
chmod 600 "$registry"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/*.reg "$registry"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/*.reg

export QT_QPA_PLATFORM=offscreen VANTREL_REGISTRY_DIR="$registry" XDG_RUNTIME_DIR="$run"
"$bin/corvide" > "$soak/corvide.log" 2>&1 &
corvide_pid=$!

start=$(date +%s)
for n in $(seq 1 "$jobs"); do
  printf 'Soak letter %d\n' "$n" > "$soak/letter-$n.txt"
  "$bin/faxsubmit" --workdir "$work" --to "555$n" --title "soak-$n" --cover-text "Job $n" \
    "$soak/letter-$n.txt" > /dev/null
done
echo "soak: $jobs jobs submitted; waiting for them to be archived"

deadline=$((start + jobs * 30 + 120))
while :; do
  archived=$(find "$backup" -maxdepth 1 -name '*.ini' | wc -l)
  [ "$archived" -ge "$jobs" ] && break
  if [ "$(date +%s)" -gt "$deadline" ]; then
    echo "soak: only $archived of $jobs jobs archived in time" >&2
    "$bin/faxstat" --workdir "$work" >&2 || true
    exit 1
  fi
  sleep 2
done
elapsed=$(( $(date +%s) - start ))

/usr/bin/python3 - "$backup" "$soak/outbox" "$jobs" <<'PY'
import configparser, glob, json, os, sys
backup, outbox, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
problems = []
titles = {}
for ticket in glob.glob(os.path.join(backup, "*.ini")):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(ticket, encoding="latin-1")
    status = parser["Status"] if parser.has_section("Status") else {}
    title = parser["information"].get("FaxTitle", "?")
    titles[title] = titles.get(title, 0) + 1
    if status.get("FaxProgress") != "100" or status.get("InFax", "0") != "0":
        problems.append(f"{ticket}: archived without its outcome")
    base = ticket[:-4]
    for extension in (".apf", ".txt"):
        if not os.path.exists(base + extension):
            problems.append(f"{base}{extension} missing from the archive")
sent = {}
for record in glob.glob(os.path.join(outbox, "*.json")):
    data = json.load(open(record))
    if data.get("outcome") == "sent":
        title = data.get("header", {}).get("FaxTitle")
        sent[title] = sent.get(title, 0) + 1
for n in range(1, jobs + 1):
    title = f"soak-{n}"
    if titles.get(title) != 1:
        problems.append(f"{title}: {titles.get(title, 0)} archived tickets")
    if sent.get(title) != 1:
        problems.append(f"{title}: sent {sent.get(title, 0)} times")
for p in problems:
    print("soak:", p)
print(f"soak: {jobs} jobs, {len(problems)} problems")
sys.exit(1 if problems else 0)
PY
leftovers=$(find "$work" -mindepth 1 | wc -l)
echo "soak: all archived in ${elapsed}s; $leftovers files left in the work directory"
[ "$leftovers" -eq 0 ] || exit 1
rm -rf "$soak"
