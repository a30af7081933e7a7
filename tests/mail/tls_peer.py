#!/usr/bin/python3
"""A TLS peer that misbehaves after the handshake, for the socket layer's tests.

Usage: tls_peer.py PORT_FILE CERT KEY MODE

MODE "silent": completes the handshake and then says nothing.
MODE "cut": greets over TLS, reads one line and drops the connection without a TLS goodbye.
It serves one connection, writes its port to PORT_FILE once it listens, and ends after 60 s.
"""
import socket
import ssl
import sys
import time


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
