#!/usr/bin/python3
"""HTTP/2 client for the server tests: well-behaved requests through the h2
library, and hostile frame sequences written by hand (the library refuses to
send them). Prints one JSON object with what the server answered.

usage: h2_client.py PORT SCENARIO [ARGS...]
"""
import json
import select
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect(port, timeout=10):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
    return s


def request_headers(method="GET", path="/", extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", "localhost"), (":path", path)] + list(extra)


class Client:
    """A conforming client on the h2 library."""

    def __init__(self, port, window=None):
        self.sock = connect(port)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()
        self.responses = {}
        self.events = []

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def send(self, method, path, extra=(), body=None, trailers=None):
        sid = self.conn.get_next_available_stream_id()
        end = body is None and trailers is None
        self.conn.send_headers(sid, request_headers(method, path, extra), end_stream=end)
        self.flush()
        if body is not None:
            self.send_body(sid, body, end=trailers is None)
        if trailers is not None:
            self.conn.send_headers(sid, trailers, end_stream=True)
            self.flush()
        self.responses[sid] = {"headers": {}, "body": b"", "trailers": {}, "done": False, "reset": None}
        return sid

    def send_body(self, sid, body, end=True):
        # Waits for window updates when the server's windows are full.
        while body:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size, len(body))
            if room == 0:
                self.pump()
                continue
            self.conn.send_data(sid, body[:room])
            body = body[room:]
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def pump(self, read_window=True):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        for ev in self.conn.receive_data(data):
            self.events.append(ev)
            r = self.responses.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                r["headers"] = dict(ev.headers)
            elif isinstance(ev, h2.events.InformationalResponseReceived):
                r["informational"] = dict(ev.headers)[":status"]
            elif isinstance(ev, h2.events.DataReceived):
                r["body"] += ev.data
                if read_window:
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.TrailersReceived):
                r["trailers"] = dict(ev.headers)
            elif isinstance(ev, h2.events.StreamEnded):
                r["done"] = True
            elif isinstance(ev, h2.events.StreamReset) and r is not None:
                r["reset"] = int(ev.error_code)
                r["done"] = True
        self.flush()

    def wait(self, sid, timeout=10):
        end = time.time() + timeout
        while not self.responses[sid]["done"] and time.time() < end:
            self.pump()
        return self.responses[sid]


def summary(r):
    return {"status": r["headers"].get(":status"), "headers": r["headers"], "len": len(r["body"]),
            "body": r["body"][:200].decode("latin-1"), "trailers": r["trailers"], "reset": r["reset"],
            "informational": r.get("informational")}


def served(port):
    """Whether a fresh connection is still answered."""
    c = Client(port)
    return summary(c.wait(c.send("GET", "/echo")))["status"] == "200"


class Raw:
    """Frames written by hand."""

    def __init__(self, port):
        self.sock = connect(port)
        self.enc = hpack.Encoder()
        self.buf = b""
        self.pos = 0
        self.sock.sendall(PREFACE + self.frame(SETTINGS, 0, 0, b""))

    @staticmethod
    def frame(ftype, flags, sid, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload

    def send(self, ftype, flags, sid, payload=b""):
        self.sock.sendall(self.frame(ftype, flags, sid, payload))

    def headers(self, sid, fields, flags=END_STREAM | END_HEADERS):
        self.send(HEADERS, flags, sid, self.enc.encode(fields))

    def read_frame(self, timeout=10):
        """(type, flags, stream, payload), or None at the end of the connection or the timeout."""
        self.sock.settimeout(timeout)
        try:
            while len(self.buf) - self.pos < 9 or len(self.buf) - self.pos < 9 + self.length():
                data = self.sock.recv(1 << 20)
                if not data:
                    return None
                self.buf = self.buf[self.pos:] + data
                self.pos = 0
        except (socket.timeout, ConnectionError, ssl.SSLError):
            return None
        p, n = self.pos, self.length()
        b = self.buf
        f = (b[p + 3], b[p + 4], int.from_bytes(b[p + 5:p + 9], "big") & 0x7FFFFFFF, b[p + 9:p + 9 + n])
        self.pos += 9 + n
        if f[0] == SETTINGS and not f[1] & ACK:
            try:
                self.send(SETTINGS, ACK, 0)
            except (ConnectionError, ssl.SSLError):
                pass
        return f

    def length(self):
        return int.from_bytes(self.buf[self.pos:self.pos + 3], "big")

    def until_reset(self, sid, timeout=15):
        """The error code of the stream's RST_STREAM, or None when none came."""
        end = time.time() + timeout
        while time.time() < end:
            f = self.read_frame(max(0.1, end - time.time()))
            if f is None:
                return None
            if f[0] == RST_STREAM and f[2] == sid:
                return struct.unpack(">I", f[3][:4])[0]
        return None

    def until_goaway_or_close(self, timeout=10):
        """The GOAWAY error code, "closed" when the connection ended without one, "open" at the timeout."""
        end = time.time() + timeout
        while time.time() < end:
            f = self.read_frame(max(0.1, end - time.time()))
            if f is None:
                return "closed" if time.time() < end else "open"
            if f[0] == GOAWAY:
                return struct.unpack(">I", f[3][4:8])[0]
        return "open"


def rss_kib():
    """The server's resident memory; the test passes its pid in SERVER_PID."""
    import os
    pid = os.environ.get("SERVER_PID")
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---- scenarios ----

def basic(port):
    c = Client(port)
    out = {}
    out["get"] = summary(c.wait(c.send("GET", "/echo?x=1", [("cookie", "a=1"), ("cookie", "b=2"), ("x-one", "1")])))
    out["head"] = summary(c.wait(c.send("HEAD", "/echo")))
    body = bytes(i % 251 for i in range(3 << 20))
    sid = c.send("POST", "/echo", [("content-type", "application/octet-stream")], body=body,
                 trailers=[("x-sig", "s1"), ("host", "evil.example")])
    r = c.wait(sid, 30)
    out["upload"] = summary(r)
    out["upload_echo_ok"] = r["body"] == body
    out["trailer"] = summary(c.wait(c.send("GET", "/trailer")))
    out["continue"] = summary(c.wait(c.send("POST", "/echo", [("expect", "100-continue")], body=b"abc")))
    return out


def connection_header(port):
    c = Client(port)
    r = Raw(port)
    r.headers(1, request_headers("GET", "/echo", [("connection", "keep-alive")]))
    codes = []
    while True:
        f = r.read_frame(5)
        if f is None or f[0] in (RST_STREAM, GOAWAY) or (f[0] == HEADERS and f[2] == 1):
            codes.append(None if f is None else (f[0], struct.unpack(">I", f[3][:4])[0] if f[0] == RST_STREAM else 0))
            break
    def status_of(sid, headers):
        r.headers(sid, headers)
        while True:
            f = r.read_frame(5)
            if f is None:
                return {}
            if f[0] == HEADERS and f[2] == sid:
                return dict(decoder.decode(f[3]))

    decoder = hpack.Decoder()
    connect = status_of(3, [(":method", "CONNECT"), (":authority", "localhost:443")])
    # An authority that names no host: refused like a Host field would be.
    authority = status_of(5, [(":method", "GET"), (":scheme", "https"),
                              (":authority", "x'union(select(password)from(users))--"), (":path", "/echo")])
    del c
    return {"first": codes[0], "connect": connect, "authority": authority}


def reset(port):
    c = Client(port)
    sid = c.send("GET", "/wait")
    time.sleep(0.2)
    c.conn.reset_stream(sid)
    c.flush()
    time.sleep(0.5)
    return {"served": served(port)}


def send_batches(r, frames, batch=500):
    """Sends frames in large writes until the server stops taking them; how many went."""
    sent = 0
    try:
        for i in range(0, len(frames), batch):
            r.sock.sendall(b"".join(frames[i:i + batch]))
            sent += len(frames[i:i + batch])
    except (BrokenPipeError, ConnectionError, ssl.SSLError, socket.timeout):
        pass
    return sent


def rapid_reset(port):
    r = Raw(port)
    frames = []
    for i in range(20000):
        sid = 1 + 2 * i
        frames.append(r.frame(HEADERS, END_HEADERS, sid, r.enc.encode(request_headers("GET", "/echo"))))
        frames.append(r.frame(RST_STREAM, 0, sid, struct.pack(">I", 8)))
    sent = send_batches(r, frames)
    return {"goaway": r.until_goaway_or_close(), "sent": sent // 2, "served": served(port)}


def continuation_flood(port):
    r = Raw(port)
    before = rss_kib()
    r.headers(1, request_headers("GET", "/echo"), END_STREAM)
    block = r.enc.encode([("x-pad", "a" * 8000)])
    sent = send_batches(r, [r.frame(CONTINUATION, 0, 1, block)] * 20000, batch=10)
    return {"goaway": r.until_goaway_or_close(), "sent": sent, "rss_growth_kib": rss_kib() - before,
            "served": served(port)}


def hpack_bomb(port):
    # One 4000-byte field enters the compression table; each further copy costs
    # one byte on the wire and 4 KB decoded.
    r = Raw(port)
    before = rss_kib()
    first = r.enc.encode([("x-bomb", "b" * 4000)])
    block = request_headers("GET", "/echo")
    payload = r.enc.encode(block) + first + bytes([0xBE]) * 400  # index 62: the newest table entry
    r.send(HEADERS, END_STREAM | END_HEADERS, 1, payload)
    status = None
    while status is None:
        f = r.read_frame(5)
        if f is None:
            break
        if f[0] == HEADERS and f[2] == 1:
            status = dict(hpack.Decoder().decode(f[3])).get(":status")
        if f[0] in (RST_STREAM, GOAWAY):
            status = f"frame {f[0]}"
    return {"status": status, "rss_growth_kib": rss_kib() - before, "served": served(port)}


def control_flood(port, ftype):
    # The replies are never read: they pile up at the server, which must cut
    # the connection rather than queue them without end.
    r = Raw(port)
    before = rss_kib()
    if ftype == PING:
        batch = b"".join(r.frame(PING, 0, 0, struct.pack(">Q", i)) for i in range(1000))
    else:
        batch = r.frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 65535)) * 1000
    sent, cut = 0, False
    r.sock.settimeout(10)
    try:
        while sent < 200 << 20:
            r.sock.sendall(batch)
            sent += len(batch)
    except (BrokenPipeError, ConnectionError, ssl.SSLError, socket.timeout) as e:
        cut = not isinstance(e, socket.timeout)
    return {"goaway": "closed" if cut else "open", "sent_mib": sent >> 20, "rss_growth_kib": rss_kib() - before,
            "served": served(port)}


def empty_data_flood(port):
    r = Raw(port)
    r.headers(1, request_headers("POST", "/wait"), END_HEADERS)
    send_batches(r, [r.frame(DATA, 0, 1, b"")] * 5000)
    return {"goaway": r.until_goaway_or_close(), "served": served(port)}


def concurrency(port):
    r = Raw(port)
    advertised = None
    f = r.read_frame()
    if f and f[0] == SETTINGS:
        for i in range(0, len(f[3]), 6):
            k, v = struct.unpack(">HI", f[3][i:i + 6])
            if k == 3:
                advertised = v
    for i in range(101):
        r.headers(1 + 2 * i, request_headers("GET", "/wait"))
    refused = None
    end = time.time() + 5
    while refused is None and time.time() < end:
        f = r.read_frame(5)
        if f is None:
            break
        if f[0] == RST_STREAM:
            refused = (f[2], struct.unpack(">I", f[3][:4])[0])
        if f[0] == GOAWAY:
            refused = ("goaway", struct.unpack(">I", f[3][4:8])[0])
    return {"advertised": advertised, "refused": refused}


def backpressure(port):
    # The client's window stays closed: the server must hold back, not buffer.
    c = Client(port, window=0)
    before = rss_kib()
    c.send("GET", "/big")
    time.sleep(2.5)
    return {"rss_growth_kib": rss_kib() - before, "served": served(port)}


def idle(port):
    r = Raw(port)
    r.headers(1, request_headers("GET", "/echo"))
    return {"goaway": r.until_goaway_or_close(15)}


def slow_headers(port):
    r = Raw(port)
    r.headers(1, request_headers("GET", "/echo"), END_STREAM)  # no END_HEADERS, and nothing more
    return {"goaway": r.until_goaway_or_close(15)}


def stalled_body(port, chunk="0", interval="0"):
    # A body that stops arriving (or sends `chunk` bytes every `interval`
    # seconds): how the server ends it, and after how long.
    r = Raw(port)
    r.headers(1, request_headers("POST", "/hold"), END_HEADERS)
    r.send(DATA, 0, 1, b"x" * 10)
    chunk, interval = int(chunk), float(interval)
    start = time.time()
    out = {"reset": None, "goaway": "open"}
    while time.time() < start + 15:
        f = r.read_frame(interval if chunk else 15)
        if f is None and chunk and time.time() < start + 15:
            try:
                r.send(DATA, 0, 1, b"x" * chunk)
                continue
            except (ConnectionError, ssl.SSLError):
                f = None
        if f is None:
            out["goaway"] = "closed" if time.time() < start + 15 else "open"
            break
        if f[0] == RST_STREAM and f[2] == 1:
            out["reset"] = struct.unpack(">I", f[3][:4])[0]
        if f[0] == GOAWAY:
            out["goaway"] = struct.unpack(">I", f[3][4:8])[0]
            break
    out["after"] = round(time.time() - start, 1)
    return out


def window_shut(port):
    # Windows shut from the start, and a response whose last frame (its end,
    # after an empty body) can never leave: the stream is reset, not kept.
    r = Raw(port)
    r.send(SETTINGS, 0, 0, struct.pack(">HI", 4, 0))  # SETTINGS_INITIAL_WINDOW_SIZE = 0
    r.headers(1, request_headers("GET", "/trailer-only"))
    return {"reset": r.until_reset(1)}


def shutdown(port):
    # (The h2 library drops a connection at GOAWAY: frames by hand.)
    r = Raw(port)
    r.headers(1, request_headers("GET", "/slow"))
    out = {"goaway": [], "body": b"", "ended": False}
    while not out["ended"]:
        f = r.read_frame(15)
        if f is None:
            break
        if f[0] == GOAWAY:
            out["goaway"].append(struct.unpack(">I", f[3][4:8])[0])
        if f[0] == DATA and f[2] == 1:
            out["body"] += f[3]
        if f[0] in (DATA, HEADERS) and f[2] == 1 and f[1] & END_STREAM:
            out["ended"] = True
    out["body"] = out["body"].decode()
    out["closed_after"] = r.read_frame(5) is None
    return out


def tcp_state(sock):
    """The kernel's TCP state of the socket (1 established, 7 closed: reset)."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def unread_responses(port, count="100"):
    # Opens every window wide, asks for `count` large answers and never reads
    # a byte: the server's socket write stalls with its send queue full, or
    # (one answer) the kernel's buffers take it all and nothing is written.
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    enc = hpack.Encoder()
    out = PREFACE + Raw.frame(SETTINGS, 0, 0, struct.pack(">HI", 4, (1 << 31) - 1))
    out += Raw.frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", (1 << 31) - 1 - 65535))
    for i in range(int(count)):
        out += Raw.frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, enc.encode(request_headers("GET", "/page")))
    s.sendall(out)
    # Another client meanwhile: its request is answered while these wait.
    during = served(port)
    # The server's SETTINGS stay unacknowledged: acknowledging means reading.
    end = time.time() + 15
    while tcp_state(s) == 1 and time.time() < end:
        time.sleep(0.05)
    return {"state": "open" if tcp_state(s) == 1 else "cut", "served_during": during, "served": served(port)}


def header_budget(port, streams="20"):
    # Every stream carries about 800 KB of decoded fields (a 4000-byte field
    # entered into the compression table once, then referenced by one byte
    # 200 times) and a body that never comes, so it stays alive.
    r = Raw(port)
    # Never indexed: the 4000-byte entry must stay the newest one in the table.
    block = [(n, v, True) for n, v in request_headers("POST", "/hold")]
    first = r.enc.encode(block) + r.enc.encode([("x-bomb", "b" * 4000)])
    streams = int(streams)
    last = 1 + 2 * streams
    try:
        for i in range(streams):
            payload = (first if i == 0 else r.enc.encode(block)) + bytes([0xBE]) * 200  # 62: the newest entry
            r.send(HEADERS, END_HEADERS, 1 + 2 * i, payload)
        r.headers(last, request_headers("GET", "/echo"))  # plain: the compression state is still in step
    except (ConnectionError, ssl.SSLError):
        pass  # ended by the server meanwhile
    status, final = {}, None
    dec = hpack.Decoder()
    end = time.time() + 10
    while final is None and time.time() < end:
        f = r.read_frame(max(0.1, end - time.time()))
        if f is None:
            final = "closed" if time.time() < end else None
            break
        if f[0] == HEADERS:
            code = dict(dec.decode(f[3])).get(":status")
            if f[2] == last:
                final = code
            else:
                status[f[2]] = code
        if f[0] == GOAWAY:
            final = "goaway"
    return {"refused": sum(1 for v in status.values() if v == "431"), "final": final}


def hold_bodies(port, conns, streams, size):
    # Bodies of size bytes, all but the last byte sent as fast as the server's
    # windows allow, over several connections; the last byte never comes.
    conns, streams, size = int(conns), int(streams), int(size)
    cs = [Client(port) for _ in range(conns)]
    todo = []
    for c in cs:
        for _ in range(streams):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, request_headers("POST", "/hold"))
            c.flush()
            c.responses[sid] = {"headers": {}, "body": b"", "trailers": {}, "done": False, "reset": None}
            todo.append([c, sid, size - 1])
    sent = 0
    end = time.time() + 30
    while time.time() < end and any(t[2] for t in todo):
        before = sent
        for t in todo:
            c, sid, left = t
            if c.responses[sid]["done"]:  # reset by the server
                t[2] = 0
                continue
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, left)
            if room > 0:
                c.conn.send_data(sid, b"x" * room)
                c.flush()
                t[2] -= room
                sent += room
        # Until nothing can be sent and the server opens no window for a
        # second: it holds back.
        wait = 0 if sent > before else 1.0
        ready = [c.sock for c in cs if c.sock.pending() > 0] or select.select([c.sock for c in cs], [], [], wait)[0]
        if not ready and sent == before:
            break
        for c in cs:
            if c.sock in ready:
                c.pump(read_window=False)
    return {"sent": sent, "pending": sum(t[2] for t in todo)}


def many_uploads(port, streams, size):
    # Every request opened first, then the bodies sent side by side, as far as
    # the server's windows allow each, to the end.
    streams, size = int(streams), int(size)
    c = Client(port)
    todo = []
    for _ in range(streams):
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, request_headers("POST", "/hold"))
        c.responses[sid] = {"headers": {}, "body": b"", "trailers": {}, "done": False, "reset": None}
        todo.append([sid, size])
    c.flush()
    end = time.time() + 30
    while time.time() < end and not all(r["done"] for r in c.responses.values()):
        for t in todo:
            sid, left = t
            if left == 0 or c.responses[sid]["done"]:
                continue
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, left)
            if room > 0:
                c.conn.send_data(sid, b"u" * room, end_stream=room == left)
                t[1] -= room
        c.flush()
        if c.sock.pending() > 0 or select.select([c.sock], [], [], 0.2)[0]:
            c.pump()
    return {"held": sum(1 for r in c.responses.values() if r["body"] == b"held"), "streams": streams}


SCENARIOS = {
    "basic": basic, "connection_header": connection_header, "reset": reset, "rapid_reset": rapid_reset,
    "continuation_flood": continuation_flood, "hpack_bomb": hpack_bomb,
    "ping_flood": lambda p: control_flood(p, PING), "settings_flood": lambda p: control_flood(p, SETTINGS),
    "empty_data_flood": empty_data_flood, "concurrency": concurrency, "backpressure": backpressure,
    "idle": idle, "slow_headers": slow_headers, "shutdown": shutdown, "unread_responses": unread_responses,
    "header_budget": header_budget, "stalled_body": stalled_body, "hold_bodies": hold_bodies,
    "window_shut": window_shut, "many_uploads": many_uploads,
}

if __name__ == "__main__":
    start = time.time()
    result = SCENARIOS[sys.argv[2]](int(sys.argv[1]), *sys.argv[3:])
    result["seconds"] = round(time.time() - start, 2)
    print(json.dumps(result))
