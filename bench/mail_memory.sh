#!/usr/bin/env bash
# Measures the memory of the mail post-man while it mails a long fax as one GIF picture per
# page: its resident set must stay under 64 MiB and must not grow with the page count, since
# pages are decoded and written one at a time and the mail is streamed from the files.
#
# usage: bench/mail_memory.sh [build-dir] [pages]
#   build-dir  holds bin/ostrel and bin/apftool (default: build); nothing is built
#   pages      pages of the long fax (default: 500); a 50-page fax is mailed first to compare
#              (the sink takes mails up to 256 MiB: about 1000 pages)
# Needs netpbm (pbmtext, pnmenlarge, pnmpad) and python3-aiosmtpd under /usr/bin/python3.
# Exit status 0 when the limit is kept, the memory stays flat and both mails arrived whole.
set -euo pipefail

build_dir=${1:-build}
pages=${2:-500}
readonly short_pages=50
readonly limit_mib=64
# What the longer fax may add to the highest resident set of the short one: the list of
# attachment names and allocator noise, nothing per page.
readonly growth_allowance_mib=4
readonly sample_seconds=0.1
readonly job_timeout_seconds=900

if ! [[ $pages =~ ^[0-9]+$ ]] || ((pages < short_pages)); then
  echo "mail_memory: the page count must be a whole number of at least $short_pages, got '$pages'" >&2
  exit 2
fi

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
find_program() {
  local path=$build_dir/bin/$1
  if [[ ! -x $path ]]; then
    # Also accept a build dir given relative to the repository root.
    path=$repo_root/$build_dir/bin/$1
  fi
  if [[ ! -x $path ]]; then
    echo "mail_memory: no $1 executable in $build_dir/bin (build the $1 target first)" >&2
    exit 2
  fi
  realpath "$path"
}
ostrel=$(find_program ostrel)
apftool=$(find_program apftool)
for tool in pbmtext pnmenlarge pnmpad; do
  if ! command -v "$tool" >/dev/null; then
    echo "mail_memory: $tool (netpbm) is missing" >&2
    exit 2
  fi
done
if ! /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  echo "mail_memory: python3-aiosmtpd is missing" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mail_memory.XXXXXX")
ostrel_pid=""
sink_pid=""
stop_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((waited = 0; waited < 100; waited++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if [[ -n $ostrel_pid ]]; then
    stop_process "$ostrel_pid"
  fi
  if [[ -n $sink_pid ]]; then
    stop_process "$sink_pid"
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

registry=$tmp/registry
work=$tmp/work/
mails=$tmp/mails/
pictures=$tmp/pictures
mkdir -p "$tmp/run" "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel" "$work" "$mails" "$pictures"
chmod 700 "$tmp/run" "$registry"

# One typed fine A4 page (1728 x 2287), dense as a full letter.
awk 'BEGIN { srand(7); split("the quick brown fox jumps over lazy dog fax gateway cover page document office report quarterly offer invoice", w, " ");
  for (i = 0; i < 88; i++) { line = ""; for (j = 0; j < 14; j++) line = line w[int(rand() * 19) + 1] " "; print line } }' >"$tmp/text.txt"
pbmtext -builtin fixed <"$tmp/text.txt" | pnmenlarge 2 |
  pnmpad -white -width 1728 -height 2287 -halign 0.5 -valign 0.5 >"$tmp/page.pbm"

# A fax of N copies of the page, coded straight from a stream of N images.
make_fax() {
  local count=$1 out=$2
  for ((i = 0; i < count; i++)); do
    cat "$tmp/page.pbm"
  done | "$apftool" frompbm --fine - "$out" >/dev/null
}

# The mail server: aiosmtpd storing each mail as N.eml.
/usr/bin/python3 "$repo_root/tests/mail/smtp_sink.py" "$mails" "$tmp/sink.port" "$((3 * job_timeout_seconds))" \
  >"$tmp/sink.log" 2>&1 &
sink_pid=$!
for ((waited = 0; waited < 300; waited++)); do
  [[ -s $tmp/sink.port ]] && break
  if ! kill -0 "$sink_pid" 2>/dev/null; then
    echo "mail_memory: the SMTP sink did not start:" >&2
    cat "$tmp/sink.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -s $tmp/sink.port ]]; then
  echo "mail_memory: the SMTP sink wrote no port within 30 s" >&2
  exit 1
fi
port=$(<"$tmp/sink.port")

{
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Ostrel]\n'
  printf '"SmtpServer"="127.0.0.1:%s"\n' "$port"
  printf '"LOGINID"="bench.example"\n'
  printf '"AutoSearch"=dword:00000000\n'
} >"$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Ostrel.reg"
chmod 600 "$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel/Ostrel.reg"

# The post-man headless, with its own registry, hand-over folder and temporary directory.
ostrel_command=(env QT_QPA_PLATFORM=offscreen "VANTREL_REGISTRY_DIR=$registry"
  "XDG_RUNTIME_DIR=$tmp/run" "TMPDIR=$pictures" "$ostrel")

# Prints the value in KiB of a line of /proc/PID/status (VmRSS, VmHWM), or nothing.
status_kib() {
  local key value _
  while read -r key value _; do
    if [[ $key == "$2:" ]]; then
      echo "$value"
      return 0
    fi
  done 2>/dev/null <"/proc/$1/status" || true
}

mib() {
  echo $((($1 + 1023) / 1024))
}

# Checks a stored mail with Python's email parser: no defects, the job's headers, one GIF
# part per page, each a picture 688 pixels wide (40 % of 1728).
check_mail() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import email
import email.policy
import sys

path, pages = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
problems = []
defects = []
gifs = 0
for part in message.walk():
    defects += part.defects
    if part.is_multipart():
        continue
    name = part.get_filename() or ""
    if not name.endswith(".gif"):
        continue
    gifs += 1
    data = part.get_payload(decode=True) or b""
    if data[:6] not in (b"GIF87a", b"GIF89a") or int.from_bytes(data[6:8], "little") != 688:
        problems.append("part %s is no 688-pixel-wide GIF picture" % name)
if defects:
    problems.append("%d defects, first: %r" % (len(defects), defects[0]))
if message["Subject"] != "Memory %d" % pages:
    problems.append("subject %r" % message["Subject"])
if gifs != pages:
    problems.append("%d GIF parts for %d pages" % (gifs, pages))
if problems:
    print("; ".join(problems[:5]))
    sys.exit(1)
print("%d GIF parts, no defects" % gifs)
PY
}

# Mails a fax of N pages through a post-man started for it and samples its resident set.
# Sets: idle_kib, making_kib[50|250|500], making_max_kib, sending_max_kib, sampled_max_kib,
# hwm_kib, peak_kib, samples, seconds, mail_check, mail_bytes, apf_bytes.
declare -A making_kib
mails_sent=0
measure() {
  local count=$1
  local name
  name=$(printf 'memory%04d' "$count")
  local ticket=$work$name.ini log=$tmp/ostrel-$count.log
  making_kib=()
  making_max_kib=0
  sending_max_kib=0
  sampled_max_kib=0
  samples=0

  make_fax "$count" "$work$name.apf"
  printf '[information]\r\nFaxTitle=Memory %d\r\nSender=bench@example.com\r\nReceiver=Bob\r\nFaxNumber=bob@example.com\r\nFaxFile=%s.txt\r\nMailOriginal=0\r\n' \
    "$count" "$name" >"$ticket"

  "${ostrel_command[@]}" 2>"$log" &
  ostrel_pid=$!
  for ((waited = 0; waited < 200; waited++)); do
    grep -q 'ostrel: running' "$log" 2>/dev/null && break
    if ! kill -0 "$ostrel_pid" 2>/dev/null; then
      echo "mail_memory: ostrel exited during start-up:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! grep -q 'ostrel: running' "$log"; then
    echo "mail_memory: ostrel did not report 'ostrel: running' within 20 s" >&2
    exit 1
  fi
  sleep 1 # the first paint of the window is start-up
  idle_kib=$(status_kib "$ostrel_pid" VmRSS)

  # Hand the job over as the server does: a second start that passes the path and ends.
  if ! timeout 30 "${ostrel_command[@]}" "$ticket" 2>"$tmp/handover.log"; then
    echo "mail_memory: the hand-over failed:" >&2
    cat "$tmp/handover.log" >&2
    exit 1
  fi

  local mail=$mails$((mails_sent + 1)).eml
  local start now rss made made_at="" outcome=""
  local -a files
  start=$(date +%s%N)
  shopt -s nullglob
  while true; do
    rss=$(status_kib "$ostrel_pid" VmRSS)
    if [[ -z $rss ]]; then
      echo "mail_memory: ostrel exited while mailing:" >&2
      cat "$log" >&2
      exit 1
    fi
    samples=$((samples + 1))
    ((rss > sampled_max_kib)) && sampled_max_kib=$rss
    files=("$pictures"/ostrel-mail-*/*.gif)
    made=${#files[@]}
    if ((made < count)); then
      ((rss > making_max_kib)) && making_max_kib=$rss
      for mark in 50 250 500; do
        if ((made >= mark && mark <= count)) && [[ -z ${making_kib[$mark]:-} ]]; then
          making_kib[$mark]=$rss
        fi
      done
    else
      [[ -z $made_at ]] && made_at=$(date +%s%N)
      ((rss > sending_max_kib)) && sending_max_kib=$rss
      for mark in 50 250 500; do
        if ((mark <= count)) && [[ -z ${making_kib[$mark]:-} ]]; then
          making_kib[$mark]=$rss
        fi
      done
    fi
    if grep -q 'ostrel: Mail Fail' "$log"; then
      outcome=failed
      break
    fi
    if [[ -e $mail ]] && grep -q 'ostrel: Mail OK' "$log"; then
      outcome=sent
      break
    fi
    now=$(date +%s%N)
    if (((now - start) / 1000000000 >= job_timeout_seconds)); then
      outcome=timeout
      break
    fi
    sleep "$sample_seconds"
  done
  shopt -u nullglob
  now=$(date +%s%N)
  seconds=$(awk -v ns="$((now - start))" 'BEGIN { printf "%.1f", ns / 1e9 }')
  # Where the time went: making the pictures (seen at the 0.1 s samples), then sending.
  pictures_seconds=$(awk -v ns="$((${made_at:-$now} - start))" 'BEGIN { printf "%.1f", ns / 1e9 }')
  # The kernel brings its high-water mark up to date only now and then, so a sample can
  # lie above it; the peak is the higher of the two.
  hwm_kib=$(status_kib "$ostrel_pid" VmHWM)
  peak_kib=$((hwm_kib > sampled_max_kib ? hwm_kib : sampled_max_kib))
  if [[ $outcome != sent ]]; then
    echo "mail_memory: the $count-page mail was not sent ($outcome):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  mails_sent=$((mails_sent + 1))

  stop_process "$ostrel_pid"
  ostrel_pid=""
  local left
  left=$(find "$pictures" -mindepth 1 | head -n 5)
  if [[ -n $left ]]; then
    echo "mail_memory: pictures left behind after the $count-page mail:" >&2
    echo "$left" >&2
    exit 1
  fi
  if ! mail_check=$(check_mail "$mail" "$count"); then
    echo "mail_memory: the $count-page mail is not right: $mail_check" >&2
    exit 1
  fi
  mail_bytes=$(stat -c %s "$mail")
  apf_bytes=$(stat -c %s "$work$name.apf")
  rm -f "$mail" "$work$name.apf" "$ticket"
}

measure "$short_pages"
short_peak=$peak_kib
short_hwm=$hwm_kib
short_idle=$idle_kib
short_sampled=$sampled_max_kib
short_seconds=$seconds
short_check=$mail_check

measure "$pages"

growth_kib=$((peak_kib - short_peak))
verdict=PASS
if (($(mib "$peak_kib") >= limit_mib)) || ((growth_kib > growth_allowance_mib * 1024)); then
  verdict=FAIL
fi
marks=""
for mark in 50 250 500; do
  if [[ -n ${making_kib[$mark]:-} ]]; then
    marks+="${marks:+, }$mark: $(mib "${making_kib[$mark]}") MiB"
  fi
done

echo "ostrel:        $ostrel"
echo "fax:           $pages fine A4 pages of typed text ($((apf_bytes / 1048576)) MiB), mailed as one GIF per page"
echo "peak RSS:      $(mib "$peak_kib") MiB mailing $pages pages (limit < $limit_mib MiB; VmHWM $(mib "$hwm_kib") MiB, sampled $(mib "$sampled_max_kib") MiB)"
echo "short fax:     $(mib "$short_peak") MiB at most mailing $short_pages pages (VmHWM $(mib "$short_hwm") MiB, sampled $(mib "$short_sampled") MiB; idle $(mib "$short_idle") MiB; $short_seconds s; $short_check)"
echo "growth:        $(awk -v k="$growth_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB from $short_pages to $pages pages (allowance $growth_allowance_mib MiB)"
echo "long fax:      idle $(mib "$idle_kib") MiB before the job; making pictures, after n pages: ${marks:-no sample}"
echo "               making at most $(mib "$making_max_kib") MiB, sending at most $(mib "$sending_max_kib") MiB"
echo "sampled:       $samples samples every $sample_seconds s over $seconds s, highest $(mib "$sampled_max_kib") MiB"
echo "mail:          $((mail_bytes / 1048576)) MiB at the SMTP sink, $mail_check"
echo "time:          $seconds s from the hand-over to the mail at the sink: all $pages pictures made within $pictures_seconds s, the rest is sending"
echo "$verdict"
[[ $verdict == PASS ]]
