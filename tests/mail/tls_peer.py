#!/usr/bin/python3
"""A TLS peer that misbehaves after the handshake, for the socket layer's tests.

Usage: tls_peer.py PORT_FILE CERT KEY MODE

MODE "silent": completes the handshake and then says nothing.
MODE "cut": greets over TLS, reads one line and drops the connection without a TLS goodbye.
MODE "helo-only": an old server over TLS that refuses EHLO (502) and takes HELO; each
command line it reads is appended to PORT_FILE.commands.
It serves one connection, writes its port to PORT_FILE once it listens, and ends after 60 s.
"""
import socket
import ssl
import sys
import time


def serve_helo_only(connection, log_path):
    replies = {b"EHLO": b"502 5.5.2 EHLO not implemented\r\n", b"HELO": b"250 old.example\r\n",
               b"QUIT": b"221 bye\r\n"}
    connection.sendall(b"220 old.example ready\r\n")
    buffer = b""
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            return
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            line = line.rstrip(b"\r")
            with open(log_path, "ab") as log:
                log.write(line + b"\n")
            verb = line.split(b" ", 1)[0].upper()
            connection.sendall(replies.get(verb, b"250 ok\r\n"))
            if verb == b"QUIT":
                return


def main():
    port_file, cert, key, mode = sys.argv[1:5]
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".part", "w") as out:
        out.write(str(listener.getsockname()[1]))
    import os
    os.rename(port_file + ".part", port_file)
    listener.settimeout(60)
    raw, _ = listener.accept()
    raw.settimeout(60)
    connection = context.wrap_socket(raw, server_side=True)
    if mode == "silent":
        time.sleep(60)
        return
    if mode == "helo-only":
        serve_helo_only(connection, port_file + ".commands")
        return
    connection.sendall(b"220 peer ready\r\n")
    line = b""
    while not line.endswith(b"\n"):
        chunk = connection.recv(1)
        if not chunk:
            break
        line += chunk
    # The TCP connection ends under the TLS session: no close_notify.
    raw.shutdown(socket.SHUT_RDWR)
    raw.close()
    time.sleep(5)


if __name__ == "__main__":
    main()
