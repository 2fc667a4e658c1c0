#!/usr/bin/python3
"""An HTTP/2-only TLS origin for the transport tests. The first connection
refuses its first request with GOAWAY (last stream 0: nothing processed); the
following connections answer "served on connection N", and "/bomb" with a
header block of 1.6 MB. Prints its port, then
serves until killed.

usage: h2_origin.py CERT KEY
"""
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events


def serve(sock, number):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                if number == 1:
                    conn.close_connection(last_stream_id=0)
                    sock.sendall(conn.data_to_send())
                    return
                body = f"served on connection {number}".encode()
                extra = []
                if dict(ev.headers).get(":path") == "/bomb":
                    extra = [(f"x-bomb-{i}", "b" * 4000) for i in range(400)]
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", str(len(body)))] + extra)
                conn.send_data(ev.stream_id, body, end_stream=True)
        sock.sendall(conn.data_to_send())


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    ctx.set_alpn_protocols(["h2"])
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        raw, _ = listener.accept()
        number += 1
        try:
            sock = ctx.wrap_socket(raw, server_side=True)
        except ssl.SSLError:
            continue
        threading.Thread(target=serve, args=(sock, number), daemon=True).start()


if __name__ == "__main__":
    main()
