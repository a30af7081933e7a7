#!/usr/bin/env bash
# Pushes many fax jobs through the whole fax road (faxsubmit, Corvide, the faxprint
# converter, faxserverd) with the fax server failing one attempt in five, then checks that
# every job ended archived with its outcome, none was lost and none was sent twice.
# Usage: tools/dev/soak/fax-soak.sh [JOBS]   (50 by default; not part of the test suite)
set -euo pipefail
cd "$(dirname "$0")/../../.."
jobs=${1:-50}
bin="$(pwd)/build/bin"
# shellcheck source=../gateway_env.sh
source tools/dev/gateway_env.sh
require_programs corvide faxprint faxsubmit faxstat faxserverd

soak=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-soak.XXXXXX")
work="$soak/work/" backup="$soak/backup/" registry="$soak/registry" run="$soak/run"
mkdir -p "$work" "$backup" "$soak/outbox" "$run"
chmod 700 "$run"
fax_pid="" corvide_pid=""
cleanup() {
  for pid in $corvide_pid $fax_pid; do
    kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
  done
  return 0
}
trap cleanup EXIT
echo "soak: working in $soak (kept when the soak fails)"

start_fax_server "$soak" "$soak/outbox" --script ok,ok,ok,ok,fail || exit 1
write_gateway_settings "$registry" "$work" "$backup" "$fax_port" -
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
wait_until_archived "$backup" "$jobs" "$deadline" "$work" || exit 1
elapsed=$(( $(date +%s) - start ))

/usr/bin/python3 tools/dev/soak/check_archive.py "$backup" "$soak/outbox" "$soak/mailbox" \
  "$(seq -s, -f 'soak-%g' 1 "$jobs")" "" | sed 's/^check:/soak:/'
leftovers=$(find "$work" -mindepth 1 | wc -l)
echo "soak: all archived in ${elapsed}s; $leftovers files left in the work directory"
[ "$leftovers" -eq 0 ] || exit 1
cleanup
trap - EXIT
rm -rf "$soak"
