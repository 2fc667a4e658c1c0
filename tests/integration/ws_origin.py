#!/usr/bin/python3
"""A small WebSocket application for the proxy's tests, on the standard
library only: it prints "PORT <n> listening" and serves until killed.

Paths:
  /echo     echoes every message (fragments reassembled), answers pings,
            echoes a close and then closes; each text message received is
            also appended to the log file named on the command line, and
            each close code to that name with ".closes" added.
  /seen     sends the handshake's header fields as one JSON text message,
            then echoes as /echo does.
  /push     sends a text message in three fragments with a ping between
            the first two, then echoes.
  /bad-utf8 sends a text frame that is not UTF-8.
  /masked   sends a masked frame (servers must not mask).
  /big      sends a binary message of the size given in the query.
  /silent   answers the handshake and never sends anything.
  /stall    answers the handshake and never reads again.
  /bad-accept, /extension, /protocol: a 101 the proxy must refuse.
  /deny     answers 403 with a small page.
"""
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
LOG = sys.argv[1] if len(sys.argv) > 1 else os.devnull
log_lock = threading.Lock()


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def read_frame(conn):
    b0, b1 = read_exact(conn, 2)
    fin, opcode = b0 & 0x80, b0 & 0x0F
    masked, length = b1 & 0x80, b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", read_exact(conn, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", read_exact(conn, 8))
    key = read_exact(conn, 4) if masked else b"\0\0\0\0"
    payload = bytearray(read_exact(conn, length))
    for i in range(len(payload)):
        payload[i] ^= key[i % 4]
    return bool(fin), opcode, bool(masked), bytes(payload)


def frame(opcode, payload, fin=True, mask=False):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack("!Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def echo(conn):
    parts, kind = [], None
    while True:
        fin, opcode, _, payload = read_frame(conn)
        if opcode == 0x9:
            conn.sendall(frame(0xA, payload))
            continue
        if opcode == 0xA:
            continue
        if opcode == 0x8:
            with log_lock, open(LOG + ".closes", "a") as f:
                f.write("%d\n" % (struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0))
            conn.sendall(frame(0x8, payload[:2]))
            return
        if opcode in (0x1, 0x2):
            kind, parts = opcode, []
        parts.append(payload)
        if fin:
            message = b"".join(parts)
            if kind == 0x1:
                with log_lock, open(LOG, "ab") as f:
                    f.write(message + b"\n")
            conn.sendall(frame(kind, message))


def handle(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1]
        path, _, query = target.partition("?")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        if path == "/deny":
            body = b"not for you"
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
            return
        key = fields.get("sec-websocket-key", [""])[0].encode()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        if path == "/bad-accept":
            accept = base64.b64encode(hashlib.sha1(b"another key" + GUID).digest())
        extra = b""
        if path == "/extension":
            extra = b"Sec-WebSocket-Extensions: permessage-deflate\r\n"
        if path == "/protocol":
            extra = b"Sec-WebSocket-Protocol: not-offered\r\n"
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n" + extra + b"\r\n")
        if path == "/seen":
            conn.sendall(frame(0x1, json.dumps(fields, sort_keys=True).encode()))
        elif path == "/push":
            conn.sendall(frame(0x1, b"hel", fin=False) + frame(0x9, b"mid") + frame(0x0, b"lo ", fin=False)
                         + frame(0x0, "w\u00f6rld".encode(), fin=True))
        elif path == "/bad-utf8":
            conn.sendall(frame(0x1, b"ok \xc3\x28"))
        elif path == "/masked":
            conn.sendall(frame(0x2, b"masked", mask=True))
        elif path == "/big":
            conn.sendall(frame(0x2, b"b" * int(query)))
        elif path == "/stall":
            time.sleep(60)
            return
        elif path == "/silent":
            while conn.recv(4096):
                pass
            return
        echo(conn)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print("PORT", srv.getsockname()[1], "listening", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
