#!/usr/bin/python3
"""A TLS origin for the transport tests, HTTP/2 only by default. The first
connection refuses its first request with GOAWAY (last stream 0: nothing
processed); the following connections answer "served on connection N", and
"/bomb" with a header block of 1.6 MB.

With "zero-streams" it offers h2 and http/1.1: its HTTP/2 settings allow no
concurrent stream (every stream that still arrives is refused), and over
HTTP/1.1 it answers "served over HTTP/1.1 on connection N".

Prints its port, then serves until killed.

usage: h2_origin.py CERT KEY [zero-streams]
"""
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import hyperframe.frame

ZERO_STREAMS = len(sys.argv) > 3 and sys.argv[3] == "zero-streams"


def serve_http11(sock, number):
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            more = sock.recv(65536)
            if not more:
                return
            data += more
        data = data[data.index(b"\r\n\r\n") + 4:]
        body = f"served over HTTP/1.1 on connection {number}".encode()
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))


def serve(sock, number):
    if sock.selected_alpn_protocol() != "h2":
        serve_http11(sock, number)
        return
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    if ZERO_STREAMS:
        # Written past the library, which would otherwise enforce the limit
        # by closing the whole connection.
        sock.sendall(hyperframe.frame.SettingsFrame(0, settings={hyperframe.frame.SettingsFrame.MAX_CONCURRENT_STREAMS: 0}).serialize())
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                if ZERO_STREAMS:
                    conn.reset_stream(ev.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    continue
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
    ctx.set_alpn_protocols(["h2", "http/1.1"] if ZERO_STREAMS else ["h2"])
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
