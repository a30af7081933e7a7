#!/usr/bin/python3
"""A real SMTP server for the tests and benchmarks: aiosmtpd on a free loopback port.

Usage: smtp_sink.py MAIL_DIR PORT_FILE [LIFETIME_SECONDS]

Every mail it takes is stored as MAIL_DIR/N.eml (the data as received, dots undone) and
MAIL_DIR/N.env (sender, then one recipient a line). The chosen port is written to
PORT_FILE once the server listens. It stops on SIGTERM or when its lifetime is over.
"""
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, directory):
        self.directory = directory
        # A server started again on the same folder goes on numbering its mails.
        self.count = len([n for n in os.listdir(directory) if n.endswith(".eml")])

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".env", "w") as env:
            env.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                env.write(rcpt + "\n")
        content = envelope.original_content
        if content is None:
            content = envelope.content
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
    store = Store(directory)
    server = await loop.create_server(
        lambda: SMTP(store, data_size_limit=256 * 1024 * 1024, decode_data=False),
        host="127.0.0.1",
        port=0,
    )
    await serve_until_stopped(server, server.sockets[0].getsockname()[1], port_file, lifetime)


if __name__ == "__main__":
    asyncio.run(main())
