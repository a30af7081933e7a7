#!/usr/bin/env bash
# Screenshots of Corvide's pages, the demo job dialog and the About box on a virtual X
# display, into build/screenshots/ (or the folder given; BUILD_DIR names another build).
# Needs xvfb; falls back to offscreen rendering.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${BUILD_DIR:-build}  # the build to take them from
out=${1:-$build/screenshots}
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export VANTREL_REGISTRY_DIR="$scratch/registry" XDG_RUNTIME_DIR="$scratch/run"

# A suspended server with jobs in the states an administrator meets, for the Jobs page.
work="$scratch/work/" backup="$scratch/backup/"
keys="$VANTREL_REGISTRY_DIR/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel"
mkdir -p "$work" "$backup" "$keys"
{
  echo '[HKEY_LOCAL_MACHINE\SOFTWARE\Vantrel\Corvide]'
  echo "\"workpath\"=\"$work\""
  echo "\"backupPath\"=\"$backup\""
  echo '"FaxServerIp"="faxserver.example"'
  echo '"LoginID"="guest"'
  echo '"LoginPassword"="pomax"'
  echo '"RetryInterval"=dword:0000005a'
  echo '"MaxFailTimes"=dword:00000003'
  echo '"suspend"=dword:00000001'
} > "$keys/Corvide.reg"
now=$(date '+%Y-%m-%d %H:%M:%S')
ticket() { # NAME TITLE NUMBER DOCUMENT [STATUS]
  printf '[information]\nFaxTitle=%s\nSender=Ann\nFaxNumber=%s\nFaxFile=%s\n' "$2" "$3" "$4" \
    > "$work$1.ini"
  if [ $# -ge 5 ]; then printf '[Status]\n%s\n' "$5" >> "$work$1.ini"; fi
}
ticket quarterly-report "Quarterly report" 0123456789 quarterly-report.pdf
ticket offer-4711 "Offer 4711" 0221-555-0100 offer-4711.doc
echo offer > "${work}offer-4711.doc"
ticket invoice-7 "Invoice 7" bob@example.com invoice-7.txt \
  "$(printf 'FailTimes=1\nFaxTime=%s\nReason=552 mailbox full' "$now")"
ticket letter-9 "Letter 9" 0301-777 letter-9.txt \
  "$(printf 'FailTimes=3\nFaxTime=%s\nReason=Fax Out Fail: no answer' "$now")"
for job in invoice-7 letter-9; do
  echo letter > "$work$job.txt"
  pbmmake -white 1728 100 | "$build"/bin/apftool frompbm - "$work$job.apf"
done
if command -v xvfb-run > /dev/null; then
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$build"/bin/corvide-screens "$out"
else
  echo "take.sh: xvfb-run not found (apt-get install xvfb); rendering offscreen" >&2
  QT_QPA_PLATFORM=offscreen "$build"/bin/corvide-screens "$out"
fi
