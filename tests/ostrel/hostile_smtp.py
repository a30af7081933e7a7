#!/usr/bin/python3
"""A scripted SMTP peer for the post-man's process tests, on a free loopback port.

Usage: hostile_smtp.py MODE PORT_FILE [REFUSALS]

MODE is one of
  trickle  the greeting comes one byte a second and never ends in time
  silent   the connection is taken and nothing is ever said
  refuse   a polite server that refuses the recipient on the first REFUSALS connections
           (all of them when REFUSALS is not given) and takes the mail on the later ones

The chosen port is written to PORT_FILE once the server listens. Connections are served one
after the other; the server ends after 20 connections, after 120 seconds, or on SIGTERM.
"""
import os
import select
import socket
import sys
import time

LIFETIME = 120.0
MAX_CONNECTIONS = 20
GREETING = b"220 this greeting takes a minute to arrive, one byte a second\r\n"


def left(deadline):
    return max(0.0, deadline - time.monotonic())


def trickle(conn, deadline):
    for byte in GREETING:
        if left(deadline) == 0:
            return
        try:
            conn.sendall(bytes([byte]))
        except OSError:
            return
        # A closed client shows as readable: stop at once then.
        readable, _, _ = select.select([conn], [], [], min(1.0, left(deadline)))
        if readable and not conn.recv(4096):
            return


def silent(conn, deadline):
    while left(deadline) > 0:
        readable, _, _ = select.select([conn], [], [], left(deadline))
        if not readable:
            return
        try:
            if not conn.recv(4096):
                return
        except OSError:
            return


def polite(conn, deadline, refuse):
    def say(text):
        conn.sendall(text.encode("ascii") + b"\r\n")

    say("220 peer ready")
    buffer = b""
    in_data = False
    while left(deadline) > 0:
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            line = line.rstrip(b"\r")
            if in_data:
                if line == b".":
                    in_data = False
                    say("250 queued")
                continue
            verb = line.split(b" ", 1)[0].split(b":", 1)[0].upper()
            if verb == b"RCPT":
                say("550 no such user here" if refuse else "250 OK")
            elif verb == b"DATA":
                in_data = True
                say("354 go ahead")
            elif verb == b"QUIT":
                say("221 bye")
                return
            else:
                say("250 OK")
        readable, _, _ = select.select([conn], [], [], left(deadline))
        if not readable:
            return
        chunk = conn.recv(65536)
        if not chunk:
            return
        buffer += chunk


def main():
    mode, port_file = sys.argv[1], sys.argv[2]
    refusals = int(sys.argv[3]) if len(sys.argv) > 3 else MAX_CONNECTIONS
    deadline = time.monotonic() + LIFETIME
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".part", "w") as out:
        out.write(str(server.getsockname()[1]))
    os.rename(port_file + ".part", port_file)
    for number in range(MAX_CONNECTIONS):
        readable, _, _ = select.select([server], [], [], left(deadline))
        if not readable:
            break
        conn, _ = server.accept()
        with conn:
            try:
                if mode == "trickle":
                    trickle(conn, deadline)
                elif mode == "silent":
                    silent(conn, deadline)
                else:
                    polite(conn, deadline, number < refusals)
            except OSError:
                pass


if __name__ == "__main__":
    main()
