#!/usr/bin/python3
"""aiosmtpd on a given loopback port for the mail road tests, optionally refusing recipients.

Usage: smtp_gate_sink.py MAIL_DIR PORT READY_FILE [--refuse-rcpt]

Every mail it takes is stored as MAIL_DIR/N.eml (the data as received) and MAIL_DIR/N.env
(sender, then one recipient a line). READY_FILE is written once the server listens. With
--refuse-rcpt every RCPT is answered 550, so no mail is ever taken. Stops on SIGTERM.
"""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mail"))
from smtp_sink import Store, serve_until_stopped  # noqa: E402  (the mail tests' sink, one folder over)


class GateStore(Store):
    """Stores mails as the plain sink does; may refuse every recipient."""

    def __init__(self, directory, refuse):
        super().__init__(directory)
        self.refuse = refuse

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"


async def main():
    directory, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    refuse = "--refuse-rcpt" in sys.argv[4:]
    loop = asyncio.get_running_loop()
    store = GateStore(directory, refuse)
    server = await loop.create_server(
        lambda: SMTP(store, data_size_limit=256 * 1024 * 1024, decode_data=False),
        host="127.0.0.1",
        port=port,
        reuse_address=True,
    )
    await serve_until_stopped(server, port, ready, 900.0)


if __name__ == "__main__":
    asyncio.run(main())
