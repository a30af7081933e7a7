#!/usr/bin/env bash
# Pipes a large message (a short text and five base64 attachments) into mail2fax and measures
# its CPU time and highest resident set: the message is streamed to the disk and read there,
# never held in memory, so the peak must stay well under the message's size.
#
# usage: bench/mail2fax_bench.sh [build-dir] [megabytes] [runs]
#   build-dir  holds bin/mail2fax (default: build); nothing is built
#   megabytes  the message's size (default: 20)
#   runs       how often it is delivered (default: 3); the worst peak counts
# Exit status 0 when every run queued the message whole and its peak stayed under half the
# message's size.
set -euo pipefail

build_dir=${1:-build}
megabytes=${2:-20}
runs=${3:-3}
if ! [[ $megabytes =~ ^[0-9]+$ && $runs =~ ^[0-9]+$ ]] || ((megabytes < 1 || runs < 1)); then
  echo "mail2fax_bench: megabytes and runs must be whole numbers of at least 1" >&2
  exit 2
fi
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mail2fax=$build_dir/bin/mail2fax
[[ -x $mail2fax ]] || mail2fax=$repo_root/$build_dir/bin/mail2fax
if [[ ! -x $mail2fax ]]; then
  echo "mail2fax_bench: no mail2fax in $build_dir/bin (build the mail2fax target first)" >&2
  exit 2
fi
mail2fax=$(realpath "$mail2fax")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mail2fax_bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
keys=$tmp/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel
mkdir -p "$keys" "$tmp/work"
printf '"AllowedSenders"="@example.com"\n"MaxMessageBytes"=dword:%08x\n' \
  $(((megabytes + 8) * 1024 * 1024)) >"$keys/Mail2Fax.reg"
printf '"workpath"="%s/work/"\n' "$tmp" >"$keys/Corvide.reg"

# Five attachments of random bytes, base64 in lines of 76, together about the size asked for.
/usr/bin/python3 - "$tmp/message.eml" "$megabytes" <<'PY'
import base64, os, sys
path, megabytes = sys.argv[1], int(sys.argv[2])
names = [("report.pdf", "application/pdf"), ("scan.jpg", "image/jpeg"), ("plan.png", "image/png"),
         ("letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
         ("annex.pdf", "application/pdf")]
raw_each = megabytes * 1024 * 1024 * 3 // 4 // len(names)
with open(path, "w", newline="") as out:
    out.write("From: Ann <ann@example.com>\r\nTo: Bob <0301234567@fax.example>\r\n"
              "Subject: Five attachments\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=\"bench\"\r\n\r\n"
              "--bench\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe papers, attached.\r\n")
    for name, kind in names:
        out.write("--bench\r\nContent-Type: %s; name=\"%s\"\r\n"
                  "Content-Disposition: attachment; filename=\"%s\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" % (kind, name, name))
        encoded = base64.encodebytes(os.urandom(raw_each)).decode().replace("\n", "\r\n")
        out.write(encoded)
    out.write("--bench--\r\n")
PY
message_bytes=$(stat -c %s "$tmp/message.eml")
limit_kib=$((message_bytes / 2 / 1024))

# Delivers a message file once; sets wall, user, system and peak_kib.
deliver() {
  rm -f "$tmp/work/"*
  # cat makes standard input a pipe, as the mail server's is.
  # shellcheck disable=SC2002
  cat "$1" | VANTREL_REGISTRY_DIR=$tmp/registry /usr/bin/time -f '%e %U %S %M' \
    -o "$tmp/time" "$mail2fax" --sender ann@example.com --recipient 0301234567@fax.example \
    >"$tmp/out" 2>/dev/null || {
    echo "mail2fax_bench: mail2fax failed: $(cat "$tmp/out")" >&2
    exit 1
  }
  read -r wall user system peak_kib <"$tmp/time"
  documents=("$tmp/work/"*.eml)
  if [[ ${#documents[@]} -ne 1 ]] || ! cmp -s "${documents[0]}" "$1"; then
    echo "mail2fax_bench: the queued document is not the message" >&2
    exit 1
  fi
}

# What the program takes whatever the message: its libraries, GMime's tables.
printf 'From: ann@example.com\r\nSubject: small\r\n\r\nHello\r\n' >"$tmp/small.eml"
deliver "$tmp/small.eml"
baseline_kib=$peak_kib

worst_kib=0
verdict=PASS
echo "mail2fax:  $mail2fax"
echo "message:   $message_bytes bytes ($((message_bytes / 1048576)) MiB), a text and five base64 attachments, through a pipe"
for ((run = 1; run <= runs; run++)); do
  deliver "$tmp/message.eml"
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  echo "run $run:     ${wall} s wall, ${cpu} s CPU (user $user, system $system), peak RSS ${peak_kib} KiB"
  ((peak_kib > worst_kib)) && worst_kib=$peak_kib
done
((worst_kib > limit_kib)) && verdict=FAIL

# The dearest shape a message may have (common/mail_shape.h): as many parts and header lines
# as are taken, each header line 100 bytes. Shown, not judged: its memory is GMime's tree.
/usr/bin/python3 - "$tmp/shape.eml" <<'PY'
import sys
headers = "".join("X-Header-%d: %s\r\n" % (k, "v" * 85) for k in range(4))
with open(sys.argv[1], "w", newline="") as out:
    out.write("From: ann@example.com\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=b\r\n\r\n")
    for _ in range(995):
        out.write("--b\r\nContent-Type: text/plain\r\n" + headers + "\r\nx\r\n")
    out.write("--b--\r\n")
PY
deliver "$tmp/shape.eml"
echo "shape:     $(stat -c %s "$tmp/shape.eml") bytes of 995 parts and 4,978 header lines: ${wall} s wall, peak RSS ${peak_kib} KiB"
echo "peak RSS:  ${worst_kib} KiB at most, $(awk -v p="$worst_kib" -v m="$message_bytes" 'BEGIN { printf "%.1f", 100 * p * 1024 / m }') % of the message (limit: half the message, $limit_kib KiB)"
echo "baseline:  ${baseline_kib} KiB delivering a message of a few bytes; the large one adds $((worst_kib - baseline_kib)) KiB"
echo "$verdict"
[[ $verdict == PASS ]]
