#!/usr/bin/env bash
# The gateway's main road on embedded defaults: Corvide runs headless on a demo work
# directory, picks up a job, has its document converted and hands the converted job to the
# mail program, Ostrel, which runs headless already and so takes the job over from the
# copy Corvide starts. Corvide archives the job once the job file says it was sent.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$(pwd)/build/bin"
[ -x "$bin/corvide" ] || { echo "build first: tools/setup.sh" >&2; exit 1; }

demo=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
work="$demo/work/" backup="$demo/backup/" registry="$demo/registry" run="$demo/run"
mkdir -p "$work" "$backup" "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide" "$run"
chmod 700 "$run"
corvide_pid="" ostrel_pid=""
cleanup() {
  [ -n "$corvide_pid" ] && kill "$corvide_pid" 2>/dev/null && wait "$corvide_pid" 2>/dev/null
  [ -n "$ostrel_pid" ] && kill "$ostrel_pid" 2>/dev/null && wait "$ostrel_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

# The settings an administrator would write: folders, the mail program, and one converter.
cat > "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide.reg" <<REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide]
"workpath"="$work"
"backupPath"="$backup"
"MailAp"="$bin/ostrel"
"RetryInterval"=dword:00000000
"suspend"=dword:00000000
REG
cat > "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/FileType.reg" <<REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\FileType]
"txt"="$bin/demo-convert"
REG
chmod 600 "$registry"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/*.reg "$registry"/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Corvide/*.reg

# A producer drops a job with faxsubmit: document first, ticket last, never half visible.
printf 'Dear Bob,\nthe quarterly report is attached.\n' > "$demo/report.txt"
base=$("$bin/faxsubmit" --workdir "$work" --to bob@example.com --title "Quarterly report" \
  --sender Ann --receiver Bob "$demo/report.txt")
job=$(basename "$base")
echo "demo: job $job dropped into $work"
"$bin/faxstat" --workdir "$work" | sed 's/^/  /'

# The post-man runs first; every later start of it hands its job to this one and ends.
export QT_QPA_PLATFORM=offscreen VANTREL_REGISTRY_DIR="$registry" XDG_RUNTIME_DIR="$run"
"$bin/ostrel" 2> "$demo/ostrel.log" &
ostrel_pid=$!
for _ in $(seq 1 100); do
  grep -q "ostrel: running" "$demo/ostrel.log" && break
  sleep 0.2
done

# Without a fax driver nothing reports the converted document, so the converter
# watchdog is shortened from its six minutes.
CORVIDE_WATCHDOG_MS=3000 "$bin/corvide" 2> "$demo/corvide.log" &
corvide_pid=$!

# Ostrel takes the job; it does not mail yet, so demo-postman then records the mail as
# sent the way the post-man will.
ticket="$work$job.ini"
taken=""
for _ in $(seq 1 60); do
  grep -qF "Job taken: $ticket" "$demo/ostrel.log" && { taken=yes; break; }
  sleep 1
done
[ -n "$taken" ] && "$bin/demo-postman" "$ticket" 2> "$demo/postman.log"

for _ in $(seq 1 60); do
  [ -n "$taken" ] && [ -f "$backup/$job.ini" ] && break
  sleep 1
done
kill "$corvide_pid" && wait "$corvide_pid" || true
corvide_pid=""
kill "$ostrel_pid" && wait "$ostrel_pid" || true
ostrel_pid=""
echo "demo: what corvide reported:"
grep -v propagateSizeHints "$demo/corvide.log" | sed 's/^/  /'
echo "demo: what ostrel reported:"
grep -v propagateSizeHints "$demo/ostrel.log" | sed 's/^/  /'
if [ -s "$demo/postman.log" ]; then
  echo "demo: the mail step, stood in for by demo-postman:"
  sed 's/^/  /' "$demo/postman.log"
fi
if [ -z "$taken" ]; then
  echo "demo: FAILED, ostrel did not take the job within 60 s" >&2
  exit 1
fi
if [ ! -f "$backup/$job.ini" ]; then
  echo "demo: FAILED, the job was not archived within 60 s" >&2
  exit 1
fi
echo "demo: job archived in $backup:"
ls -1 "$backup" | sed 's/^/  /'
echo "demo: its Status section:"
sed -n '/\[Status\]/,$p' "$backup/$job.ini" | tr -d '\r' | sed 's/^/  /'
echo "demo: where every job stands (faxstat --all):"
"$bin/faxstat" --workdir "$work" --backup "$backup" --all | sed 's/^/  /'
echo "demo: OK (files kept in $demo)"
