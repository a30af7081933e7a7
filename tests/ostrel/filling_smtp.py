#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) that fills a disk before it takes each mail.

Usage: filling_smtp.py MAIL_DIR PORT_FILE FILL_FILE

Every mail is stored as MAIL_DIR/N.eml. Before the mail's 250 goes out, FILL_FILE is
written until its disk takes no more, so the client's next write meets a full disk. The
port is written to PORT_FILE once the server listens; SIGTERM ends it.
"""
import asyncio
import errno
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mail"))

from aiosmtpd.smtp import SMTP  # noqa: E402
from smtp_sink import serve_until_stopped  # noqa: E402


def fill(path):
    block = b"x" * 4096
    with open(path, "ab", buffering=0) as out:
        try:
            while True:
                out.write(block)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise


class FillingStore:
    def __init__(self, directory, fill_file):
        self.directory = directory
        self.fill_file = fill_file
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        content = envelope.original_content
        if content is None:
            content = envelope.content
        base = os.path.join(self.directory, str(self.count))
        with open(base + ".part", "wb") as part:
            part.write(content)
        os.rename(base + ".part", base + ".eml")
        fill(self.fill_file)
        return "250 OK stored, and the disk is full now"


async def main():
    directory, port_file, fill_file = sys.argv[1], sys.argv[2], sys.argv[3]
    loop = asyncio.get_running_loop()
    store = FillingStore(directory, fill_file)
    server = await loop.create_server(
        lambda: SMTP(store, decode_data=False), host="127.0.0.1", port=0
    )
    await serve_until_stopped(server, server.sockets[0].getsockname()[1], port_file, 900.0)


if __name__ == "__main__":
    asyncio.run(main())
