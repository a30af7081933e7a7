#!/usr/bin/python3
"""A real SMTP server with TLS and login for the tests: aiosmtpd on a free loopback port.

Usage: tls_smtp_server.py MAIL_DIR PORT_FILE MODE CERT KEY USER:PASSWORD [OPTION...]

MODE: "starttls" (STARTTLS offered and required before MAIL, AUTH only after it),
"tls" (TLS from the first byte, port 465 style) or "plain" (no TLS offered at all).
Options: "login-only" offers AUTH LOGIN but not PLAIN.
Every mail it takes is stored as MAIL_DIR/N.eml (the data as received), MAIL_DIR/N.env
(sender, then one recipient a line) and MAIL_DIR/N.auth (the user who logged in, empty
for none). The chosen port is written to PORT_FILE once the server listens. Each command
line received goes to MAIL_DIR/commands.log (AUTH arguments left out). It stops on
SIGTERM or after 900 seconds.
"""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from smtp_sink import serve_until_stopped  # the plain sink beside this file


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".env", "w") as env:
            env.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                env.write(rcpt + "\n")
        user = ""
        if isinstance(session.auth_data, LoginPassword):
            user = session.auth_data.login.decode("utf-8", "replace")
        with open(base + ".auth", "w") as auth:
            auth.write(user)
        content = envelope.original_content
        if content is None:
            content = envelope.content
        with open(base + ".part", "wb") as part:
            part.write(content)
        os.rename(base + ".part", base + ".eml")
        return "250 OK stored"


class LoggingSMTP(SMTP):
    """Notes every command verb the client sends, so tests can tell what went out."""

    def __init__(self, *args, log_path, **kwargs):
        super().__init__(*args, **kwargs)
        self.log_path = log_path

    def _note(self, line):
        with open(self.log_path, "a") as log:
            log.write(line + "\n")

    async def smtp_EHLO(self, hostname):
        self._note("EHLO " + hostname)
        return await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        self._note("HELO " + hostname)
        return await super().smtp_HELO(hostname)

    async def smtp_STARTTLS(self, arg):
        self._note("STARTTLS")
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self._note("AUTH " + (arg.split()[0] if arg else ""))
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self._note("MAIL " + (arg or ""))
        return await super().smtp_MAIL(arg)

    async def smtp_QUIT(self, arg):
        self._note("QUIT")
        return await super().smtp_QUIT(arg)


async def main():
    directory, port_file, mode, cert, key, account = sys.argv[1:7]
    options = set(sys.argv[7:])
    user, _, password = account.partition(":")
    loop = asyncio.get_running_loop()
    store = Store(directory)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    excluded = ["PLAIN"] if "login-only" in options else []
    log_path = os.path.join(directory, "commands.log")

    def factory():
        common = dict(data_size_limit=64 * 1024 * 1024, decode_data=False,
                      authenticator=authenticator, auth_exclude_mechanism=excluded,
                      log_path=log_path)
        if mode == "starttls":
            return LoggingSMTP(store, tls_context=context, require_starttls=True,
                               auth_require_tls=True, **common)
        return LoggingSMTP(store, auth_require_tls=False, **common)

    server = await loop.create_server(factory, host="127.0.0.1", port=0,
                                      ssl=context if mode == "tls" else None)
    await serve_until_stopped(server, server.sockets[0].getsockname()[1], port_file, 900.0)


if __name__ == "__main__":
    asyncio.run(main())
