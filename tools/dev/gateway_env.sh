# Shell functions shared by the demo and the soaks, which run the whole gateway on this
# machine: the peers on loopback and the settings an administrator would write.
# Source it from bash; functions report on stderr and return non-zero on failure.

# Waits up to $2 seconds for a line matching $3 in file $1 and prints what matched.
wait_for() {
  for _ in $(seq 1 $(($2 * 5))); do
    grep -m1 -o "$3" "$1" 2> /dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Starts faxserverd on a free loopback port: $1 the folder for its logs, $2 its outbox,
# further arguments go to faxserverd. Sets fax_pid and fax_port.
start_fax_server() {
  local logs=$1 outbox=$2
  shift 2
  "$bin/faxserverd" --port 0 --outbox "$outbox" --transcript "$logs/faxserverd.log" "$@" \
    > "$logs/faxserverd.out" 2>&1 &
  fax_pid=$!
  fax_port=$(wait_for "$logs/faxserverd.out" 10 'listening on .*:[0-9]*' | sed 's/.*://') ||
    { echo "faxserverd did not start" >&2; return 1; }
}

# Starts aiosmtpd on a free loopback port for $3 seconds: $1 the folder for its logs, $2 the
# mailbox. Sets smtp_pid and smtp_port.
start_smtp_server() {
  local logs=$1 mailbox=$2 lifetime=$3
  /usr/bin/python3 tests/mail/smtp_sink.py "$mailbox" "$logs/smtp.port" "$lifetime" \
    > "$logs/smtp.out" 2>&1 &
  smtp_pid=$!
  for _ in $(seq 1 100); do [ -s "$logs/smtp.port" ] && break; sleep 0.2; done
  smtp_port=$(cat "$logs/smtp.port" 2> /dev/null) ||
    { echo "the SMTP server did not start" >&2; cat "$logs/smtp.out" >&2; return 1; }
}

# Writes the settings of both programs into registry folder $1: work folder $2, backup
# folder $3, the fax server's port $4, the SMTP server's port $5 (none for "-"), faxprint as
# the converter of text documents and mails and ostrel as the mail program.
write_gateway_settings() {
  local registry=$1 work=$2 backup=$3 fax_port=$4 smtp_port=$5
  local keys="$registry/HKEY_LOCAL_MACHINE/SOFTWARE/Vantrel"
  mkdir -p "$keys/Corvide"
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
"eml"="$bin/faxprint"
REG
  if [ "$smtp_port" != - ]; then
    cat > "$keys/Ostrel.reg" << REG
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Ostrel]
"SmtpServer"="127.0.0.1:$smtp_port"
"LOGINID"="gateway.example"
REG
  fi
  chmod 600 "$keys"/*.reg "$keys"/Corvide/*.reg
}

# Stops the script unless every program named is built in $bin.
require_programs() {
  local program
  for program in "$@"; do
    [ -x "$bin/$program" ] || { echo "build first: tools/dev/setup.sh" >&2; exit 1; }
  done
}

# Waits until backup folder $1 holds $2 tickets; fails at epoch second $3, showing where the
# jobs of work folder $4 stand.
wait_until_archived() {
  local backup=$1 jobs=$2 deadline=$3 work=$4 archived
  while :; do
    archived=$(find "$backup" -maxdepth 1 -name '*.ini' | wc -l)
    ((archived >= jobs)) && return 0
    if (($(date +%s) > deadline)); then
      echo "only $archived of $jobs jobs archived in time" >&2
      "$bin/faxstat" --workdir "$work" >&2 || true
      return 1
    fi
    sleep 2
  done
}
