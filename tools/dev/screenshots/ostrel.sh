#!/usr/bin/env bash
# A screenshot of Ostrel's window right after it mailed a two-page fax job to a local
# aiosmtpd, into build/screenshots/ostrel.png (or the folder given). Uses a virtual X display
# (xvfb); falls back to offscreen rendering without one. BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/../../.."
bin="$(pwd)/${BUILD_DIR:-build}/bin"
[ -x "$bin/ostrel" ] || { echo "ostrel.sh: build first (tools/dev/setup.sh)" >&2; exit 1; }
out=${1:-build/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$scratch"
  return 0
}
trap cleanup EXIT
mkdir -m 700 "$scratch/run"
mkdir -p "$scratch/mails" "$scratch/jobs" "$scratch/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel"
export VANTREL_REGISTRY_DIR="$scratch/registry" XDG_RUNTIME_DIR="$scratch/run" TMPDIR="$scratch"

/usr/bin/python3 tests/mail/smtp_sink.py "$scratch/mails" "$scratch/port" 120 2> "$scratch/sink.log" &
pids+=($!)
for _ in $(seq 1 150); do [ -f "$scratch/port" ] && break; sleep 0.2; done
[ -f "$scratch/port" ] || { echo "ostrel.sh: aiosmtpd did not start" >&2; cat "$scratch/sink.log" >&2; exit 1; }
cat > "$scratch/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Ostrel.reg" << REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Ostrel]
"SmtpServer"="127.0.0.1:$(cat "$scratch/port")"
"LOGINID"="gateway.example"
REG

# A two-page fax: each page a line of text, padded to the fax width by apftool.
for page in 1 2; do
  pbmtext "Quarterly report, page $page of 2" | pnmscale 3 2> /dev/null | pamditherbw | pamtopnm
done > "$scratch/pages.pbm"
"$bin/apftool" frompbm "$scratch/pages.pbm" "$scratch/jobs/report.apf"
printf '[information]\r\nFaxTitle=Quarterly report\r\nSender=ann@example.com\r\nReceiver=Bob\r\nFaxNumber=bob@example.com\r\n' \
  > "$scratch/jobs/report.ini"

rm -f "$out/ostrel.png"
export OSTREL_SCREENSHOT_FILE="$out/ostrel.png"
if command -v Xvfb > /dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp 2> "$scratch/xvfb.log" &
  pids+=($!)
  sleep 1
  DISPLAY=$display QT_QPA_PLATFORM=xcb "$bin/ostrel" "$scratch/jobs/report.ini" 2> "$scratch/ostrel.log" &
else
  echo "ostrel.sh: Xvfb not found (apt-get install xvfb); rendering offscreen" >&2
  QT_QPA_PLATFORM=offscreen "$bin/ostrel" "$scratch/jobs/report.ini" 2> "$scratch/ostrel.log" &
fi
pids=("$!" "${pids[@]}")
for _ in $(seq 1 150); do [ -s "$out/ostrel.png" ] && break; sleep 0.2; done
grep -v propagateSizeHints "$scratch/ostrel.log" | sed 's/^/  /'
[ -s "$out/ostrel.png" ] || { echo "ostrel.sh: no screenshot" >&2; exit 1; }
# A second start hands over a job whose document is missing: the list shows it held with
# its reason below the mailed one.
printf '[information]\r\nFaxTitle=Offer\r\nFaxNumber=carl@example.com\r\nFaxFile=offer.pdf\r\nMailOriginal=1\r\n' \
  > "$scratch/jobs/offer.ini"
rm -f "$out/ostrel.png"
"$bin/ostrel" "$scratch/jobs/offer.ini" 2>> "$scratch/ostrel.log"
for _ in $(seq 1 150); do [ -s "$out/ostrel.png" ] && break; sleep 0.2; done
[ -s "$out/ostrel.png" ] || { echo "ostrel.sh: no screenshot of the second job" >&2; exit 1; }
echo "ostrel.sh: $out/ostrel.png; mails received: $(ls "$scratch/mails" | grep -c '\.eml$')"
