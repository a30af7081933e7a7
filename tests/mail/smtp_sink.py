#!/usr/bin/python3
"""A real SMTP server for the tests and benchmarks: aiosmtpd on a free loopback port.

Usage: smtp_sink.py MAIL_DIR PORT_FILE [LIFETIME_SECONDS [strict]]

Every mail it takes is stored as MAIL_DIR/N.eml (the data as received, dots undone) and
MAIL_DIR/N.env (sender, then one recipient a line). The chosen port is written to
PORT_FILE once the server listens. It stops on SIGTERM or when its lifetime is over.
"strict" makes it refuse as a strict Postfix does: a sender that is no plain address (501),
and a mail with a header byte >= 0x80 (in the mail's header or a part's) sent without
BODY=8BITMIME (550).
"""
import asyncio
import os
import re
import signal
import sys

from aiosmtpd.smtp import SMTP


PLAIN_ADDRESS = re.compile(r"^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+$")


def header_blocks(content):
    """The mail's header and every MIME part's header, as lists of lines."""
    lines = content.split(b"\r\n")
    blocks, block, in_header = [], [], True
    for line in lines:
        if in_header:
            if line == b"":
                blocks.append(block)
                block, in_header = [], False
            else:
                block.append(line)
        elif line.startswith(b"--"):
            in_header = True
    return blocks


class Store:
    def __init__(self, directory, strict=False):
        self.directory = directory
        self.strict = strict
        # A server started again on the same folder goes on numbering its mails.
        self.count = len([n for n in os.listdir(directory) if n.endswith(".eml")])

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.strict and address and not PLAIN_ADDRESS.match(address):
            return "501 5.1.7 Bad sender address syntax"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content
        if content is None:
            content = envelope.content
        eight_bit = "BODY=8BITMIME" in [o.upper() for o in envelope.mail_options]
        if self.strict and not eight_bit:
            for block in header_blocks(content):
                if any(byte >= 0x80 for line in block for byte in line):
                    return "550 5.6.0 improper use of 8-bit data in message header"
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".env", "w") as env:
            env.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                env.write(rcpt + "\n")
        with open(base + ".part", "wb") as part:
            part.write(content)
        os.rename(base + ".part", base + ".eml")
        return "250 OK stored"


async def serve_until_stopped(server, port, port_file, lifetime):
    """Writes port to port_file (whole, by a rename) and serves until SIGTERM, SIGINT or the
    end of lifetime seconds."""
    with open(port_file + ".part", "w") as out:
        out.write(str(port))
    os.rename(port_file + ".part", port_file)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    try:
        await asyncio.wait_for(stop.wait(), lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()
    await server.wait_closed()


async def main():
    directory, port_file = sys.argv[1], sys.argv[2]
    lifetime = float(sys.argv[3]) if len(sys.argv) > 3 else 900.0
    loop = asyncio.get_running_loop()
    store = Store(directory, strict="strict" in sys.argv[4:])
    server = await loop.create_server(
        lambda: SMTP(store, data_size_limit=256 * 1024 * 1024, decode_data=False),
        host="127.0.0.1",
        port=0,
    )
    await serve_until_stopped(server, server.sockets[0].getsockname()[1], port_file, lifetime)


if __name__ == "__main__":
    asyncio.run(main())
