#!/usr/bin/env bash
# The gateway's whole road on embedded defaults, on this machine only: a fax server
# stand-in (faxserverd) and a real SMTP server (aiosmtpd) on loopback, Corvide and Ostrel
# headless, and two jobs dropped with faxsubmit: a letter to a fax number, which faxprint
# converts, Corvide sends with its cover page and archives; and the same letter to a mail
# address, which Corvide converts and hands to Ostrel, who mails one picture per page.
# The fax server sends each fax by a T.30 call over its loopback line to a software fax
# machine. The way back too: a software fax machine calls the gateway's line, which files the
# fax it receives in the receive folder; Corvide routes it by the number that was called and
# Ostrel mails it as a PDF. Prints where each job ended, what the fax machine received, and
# where the received fax and mails are. A mail with a text and a PDF is piped into mail2fax as a
# mail server would and becomes one fax. VANTREL_BIN names another build's bin folder.
set -euo pipefail
cd "$(dirname "$0")/../../.."
bin="${VANTREL_BIN:-$(pwd)/build/bin}"
# shellcheck source=../gateway_env.sh
source tools/dev/gateway_env.sh
require_programs corvide ostrel faxprint faxsubmit faxstat faxserverd apftool mail2fax

demo=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
work="$demo/work/" backup="$demo/backup/" registry="$demo/registry" run="$demo/run"
outbox="$demo/fax-outbox/" mailbox="$demo/mailbox/" inbox="$demo/fax-machine/"
receive_dir="$demo/received/"
mkdir -p "$work" "$backup" "$run" "$outbox" "$mailbox" "$inbox" "$receive_dir"
chmod 700 "$run"
pids=() fax_pid="" smtp_pid=""
cleanup() {
  for pid in "${pids[@]}" $fax_pid $smtp_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  return 0
}
trap cleanup EXIT

# The fax that calls in: one fine page of text.
printf 'FAX\n\nFrom: Demo Sender\nTo:   Reception\n\nThe signed contract is enclosed.\n' |
  pbmtext -builtin fixed | pamenlarge 4 > "$demo/incoming.pbm"
"$bin/apftool" frompbm --fine "$demo/incoming.pbm" "$demo/incoming.apf" > /dev/null
"$bin/apftool" totiff "$demo/incoming.apf" "$demo/incoming.tif" > /dev/null

# The peers: the fax server, whose line calls a software fax machine and is called by one,
# and an SMTP server, each on a free loopback port.
start_fax_server "$demo" "$outbox" --line loopback --inbox "$inbox" --receive "$receive_dir" \
  --call-in "$demo/incoming.tif" --caller 0301234567 --called 100 --station "Demo Sender" ||
  exit 1
start_smtp_server "$demo" "$mailbox" 3600 || exit 1
# The settings an administrator would write: folders, fax server, mail program and server,
# and faxprint as the converter of text documents.
write_gateway_settings "$registry" "$work" "$backup" "$fax_port" "$smtp_port"
# Received faxes: where the line files them, and the route of the number 100.
keys="$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel"
printf '"ReceivePath"="%s"\n' "$receive_dir" >> "$keys/Corvide.reg"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Corvide\\Routes]\n"called:100"="reception@example.com"\n' \
  > "$keys/Corvide/Routes.reg"
chmod 600 "$keys/Corvide/Routes.reg"
# Mails to the fax domain: only ann@example.com may send them.
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Mail2Fax]\n"AllowedSenders"="ann@example.com"\n' \
  > "$keys/Mail2Fax.reg"
chmod 600 "$keys/Mail2Fax.reg"

export QT_QPA_PLATFORM=offscreen VANTREL_REGISTRY_DIR="$registry" XDG_RUNTIME_DIR="$run"
"$bin/ostrel" > "$demo/ostrel.log" 2>&1 &
pids+=($!)
wait_for "$demo/ostrel.log" 20 "ostrel: running" > /dev/null
"$bin/corvide" > "$demo/corvide.log" 2>&1 &
pids+=($!)
wait_for "$demo/corvide.log" 20 "corvide: running" > /dev/null

# Producers drop their jobs with faxsubmit: document first, ticket last.
printf 'Dear Bob,\n\nthe quarterly report is ready.\n\nAnn\n' > "$demo/report.txt"
fax_job=$(basename "$("$bin/faxsubmit" --workdir "$work" --to 0301234567 --title "Quarterly report" \
  --sender Ann --receiver Bob --cover-text 'For $R from $F, $D' "$demo/report.txt")")
mail_job=$(basename "$("$bin/faxsubmit" --workdir "$work" --to bob@example.com \
  --title "Quarterly report" --sender ann@example.com --receiver Bob "$demo/report.txt")")
echo "demo: fax job $fax_job and mail job $mail_job dropped into $work"

status=0
for job in "$fax_job" "$mail_job"; do
  for _ in $(seq 1 120); do
    [ -f "$backup$job.ini" ] && break
    sleep 1
  done
  if [ -f "$backup$job.ini" ]; then
    echo "demo: $job archived in $backup with: $(sed -n '/\[Status\]/,$p' "$backup$job.ini" | tr -d '\r' | tr '\n' ' ')"
  else
    echo "demo: FAILED, $job was not archived within 120 s" >&2
    status=1
  fi
done
# A mail to the fax domain, piped into mail2fax as the mail server does: a text and a
# one-page PDF, which faxprint turns into one fax. Dropped after the other jobs have ended, so
# that the fax machine's next fax is this one.
fax_files_before=$(find "$inbox" -maxdepth 1 -name 'rx-*.json' | sort)
printf '%%!PS\n/Helvetica findfont 36 scalefont setfont\n72 700 moveto (Enclosed: the figures) show\n72 640 moveto (Q3 revenue 1,234,567) show\nshowpage\n' |
  ps2pdf - "$demo/figures.pdf"
boundary="demo-boundary-42"
{
  printf 'From: Ann <ann@example.com>\nTo: Bob <0309876543@fax.example>\nSubject: Figures for Bob\n'
  printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="%s"\n\n' "$boundary"
  printf -- '--%s\nContent-Type: text/plain; charset=utf-8\n\nDear Bob,\n\nthe figures are attached.\n\nAnn\n\n' "$boundary"
  printf -- '--%s\nContent-Type: application/pdf; name="figures.pdf"\n' "$boundary"
  printf 'Content-Disposition: attachment; filename="figures.pdf"\nContent-Transfer-Encoding: base64\n\n'
  base64 "$demo/figures.pdf"
  printf -- '--%s--\n' "$boundary"
} > "$demo/figures.eml"
queued=$("$bin/mail2fax" --sender ann@example.com --recipient 0309876543@fax.example \
  --workdir "$work" < "$demo/figures.eml" 2> /dev/null) || true
echo "demo: a mail with a PDF piped into mail2fax: $queued"
mail2fax_job=$(sed -n 's/^mail2fax: queued as \([^ ]*\) .*/\1/p' <<< "$queued")
if [ -z "$mail2fax_job" ]; then
  echo "demo: FAILED, mail2fax did not queue the mail" >&2
  status=1
else
  for _ in $(seq 1 120); do
    [ -f "$backup$mail2fax_job.ini" ] && break
    sleep 1
  done
  if [ -f "$backup$mail2fax_job.ini" ]; then
    echo "demo: $mail2fax_job archived in $backup with: $(sed -n '/\[Status\]/,$p' "$backup$mail2fax_job.ini" | tr -d '\r' | tr '\n' ' ')"
    mail_fax=$(comm -13 <(echo "$fax_files_before") <(find "$inbox" -maxdepth 1 -name 'rx-*.json' | sort) | head -1)
    if [ -n "$mail_fax" ]; then
      echo "demo: the software fax machine received it as ${mail_fax%.json}.tif, $(/usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print("%d page(s): %s" % (r["pages"], r["completionText"]))' "$mail_fax")"
    else
      echo "demo: FAILED, the software fax machine received no fax for $mail2fax_job" >&2
      status=1
    fi
  else
    echo "demo: FAILED, $mail2fax_job was not archived within 120 s" >&2
    status=1
  fi
fi
echo "demo: where every job stands (faxstat --all):"
"$bin/faxstat" --workdir "$work" --backup "$backup" --all | sed 's/^/  /'
echo "demo: faxes received by the fax server in $outbox:"
ls -1 "$outbox" | sed 's/^/  /'
# What the software fax machine filed: its record of the call and a picture of page 1.
received=$(find "$inbox" -maxdepth 1 -name 'rx-*.json' | sort | head -1)
if [ -n "$received" ]; then
  tif=${received%.json}.tif
  echo "demo: the software fax machine received $(/usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print("%d page(s) at %d bit/s, ECM %s, from \"%s\": %s" % (r["pages"], r["bitRate"],
      "on" if r["ecm"] else "off", r["remoteId"], r["completionText"]))' "$received")"
  # Standard-resolution rows stand for two rows' height.
  stretch=cat
  tiffinfo "$tif" 2> /dev/null | grep -q 'Resolution: 204, 98 ' && stretch="pamscale -yscale 2"
  if tifftopnm "$tif" 2> /dev/null | $stretch | pnmtopng > "$demo/fax-page1.png" 2> /dev/null; then
    echo "demo: page 1 as it arrived: $demo/fax-page1.png (the fax itself: $tif)"
  else
    echo "demo: the fax: $tif (no preview: netpbm's tifftopnm and pnmtopng are needed)"
  fi
else
  echo "demo: FAILED, the software fax machine in $inbox received nothing" >&2
  status=1
fi
# The fax that called in: routed by its called number and mailed as a PDF.
incoming=""
for _ in $(seq 1 120); do
  incoming=$(grep -l '^\[Received\]' "$backup"*.ini 2> /dev/null | head -1) && [ -n "$incoming" ] && break
  sleep 1
done
if [ -n "$incoming" ]; then
  echo "demo: the fax that called in became mail job $(basename "$incoming" .ini), archived with: $(sed -n '/\[Status\]/,$p' "$incoming" | tr -d '\r' | tr '\n' ' ')"
  pdf_mail=$(grep -l 'application/pdf' "$mailbox"*.eml 2> /dev/null | head -1)
  if [ -n "$pdf_mail" ] && /usr/bin/python3 -c '
import email, email.policy, sys
mail = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
for part in mail.iter_attachments():
    if part.get_content_type() == "application/pdf":
        open(sys.argv[2], "wb").write(part.get_content())
        print("demo: it arrived as \"%s\" to %s with %s attached" % (mail["Subject"], mail["To"], part.get_filename()))
' "$pdf_mail" "$demo/received-fax.pdf"; then
    if pdftoppm -png -r 100 -f 1 -l 1 -singlefile "$demo/received-fax.pdf" "$demo/received-fax-page1" 2> /dev/null; then
      echo "demo: the mail: $pdf_mail; its PDF: $demo/received-fax.pdf; page 1: $demo/received-fax-page1.png"
    else
      echo "demo: the mail: $pdf_mail; its PDF: $demo/received-fax.pdf (no preview: poppler-utils' pdftoppm is needed)"
    fi
  else
    echo "demo: FAILED, no mail with the received fax as PDF in $mailbox" >&2
    status=1
  fi
else
  echo "demo: FAILED, the fax that called in was not mailed within 120 s" >&2
  status=1
fi
echo "demo: received faxes (faxstat --received --all):"
"$bin/faxstat" --received --receive "$receive_dir" --workdir "$work" --backup "$backup" --all | sed 's/^/  /'
echo "demo: mails received by the SMTP server in $mailbox:"
ls -1 "$mailbox" | sed 's/^/  /'
if [ "$status" -ne 0 ]; then
  echo "demo: what corvide reported:"; sed 's/^/  /' "$demo/corvide.log"
  echo "demo: what ostrel reported:"; sed 's/^/  /' "$demo/ostrel.log"
  exit 1
fi
echo "demo: OK (files kept in $demo)"
