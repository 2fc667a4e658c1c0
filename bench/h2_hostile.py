#!/usr/bin/env python3
"""1,000 hostile HTTP/2 connections at once beside normal traffic, on loopback.

Starts an nginx origin and brivel-proxy on a TLS listener (a certificate made
at run time, the core rule pack, the six detectors on their defaults), then
opens, at once, 250 connections of each kind:

  nonreader  windows opened wide, 100 GETs of a 64 KiB page, never reads
  hpack      a 4 KB header entered in the HPACK table and referenced 250
             times in each of 100 streams whose bodies never come
  bodies     100 POST streams of 4 MB each, the last byte withheld
  trickle    10 POST streams that send one body byte every 20 s

while 32 HTTP/1.1 clients measure their p99 over TLS (a quiet run first). It
samples the proxy's RSS every 250 ms and waits until every hostile connection
was closed by the proxy or its time (BOUND_S from its opening) passed: the
longest limit one of them can meet is the idle limit (120 s) that follows
its last stream, plus the sweep period.

Prints one Markdown table; exits 1 when a check fails.
  BRIVEL_BUILD=build python3 bench/h2_hostile.py
(H2_HOSTILE_KINDS=bodies,trickle and H2_HOSTILE_PER_KIND=50 narrow a run.)
"""
import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.settings
import hpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults  # noqa: E402  (the origin, the RSS reader, the measuring clients)

ROOT = faults.ROOT
BUILD = faults.BUILD
PROXY, METRICS = 18793, 18794
# A ceiling measured for this mix with a little room (peaks of 441 to
# 494 MiB on a shared machine, once 642 MiB beside other benchmarks), not
# the sum of the documented bounds, which is larger: two of them grow with
# the number of connections (docs/architecture.md, Bounds).
RSS_BOUND_MIB = 512
BOUND_S = int(os.environ.get("H2_HOSTILE_BOUND_S", "150"))  # each hostile connection is closed this soon
KINDS = tuple(os.environ.get("H2_HOSTILE_KINDS", "nonreader,hpack,bodies,trickle").split(","))
PER_KIND = int(os.environ.get("H2_HOSTILE_PER_KIND", "250"))


def write_config(work):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem", "-days", "1", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    with open(f"{work}/h2.yaml", "w") as f:
        f.write(f"""brivel:
  listen_addr: "127.0.0.1:{PROXY}"
  tls: {{enabled: true, cert_file: {work}/cert.pem, key_file: {work}/key.pem}}
  upstreams:
    - name: origin
      url: http://127.0.0.1:{faults.ORIGIN}
      health_check: {{path: /1k.txt, interval: 1h}}
  engine: {{rules_dir: {ROOT}/rules}}
  metrics: {{enabled: true, listen_addr: "127.0.0.1:{METRICS}"}}
""")


def tls_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


class Hostile:
    """One hostile connection; `closed` is when the proxy ended it."""

    def __init__(self, kind):
        self.kind = kind
        self.opened = None
        self.closed = None
        self.error = None

    async def run(self, handshakes):
        # A thousand TLS handshakes at once would take this one thread longer
        # than the proxy's 5 s limit for them: a few dozen at a time.
        async with handshakes:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", PROXY, ssl=tls_context(["h2"]),
                                                               server_hostname="localhost")
            except OSError as e:
                self.error = repr(e)
                return
        self.opened = time.monotonic()
        until = self.opened + BOUND_S
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        if self.kind == "nonreader":
            conn.local_settings = h2.settings.Settings(
                client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        conn.initiate_connection()
        base = [(":authority", "localhost"), (":scheme", "https")]
        if self.kind == "nonreader":
            conn.increment_flow_control_window(2**31 - 1 - 65535)
            for _ in range(100):
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, base + [(":method", "GET"), (":path", "/64k.txt")], end_stream=True)
        elif self.kind == "hpack":
            # Frames by hand: one 4 KB field entered into the table, then
            # referenced by a single byte (0xBE: the newest entry) 250 times in
            # each stream; the other fields never indexed, so the entry stays
            # the newest. (The h2 library's encoder would spend this process's
            # CPU looking the entry up 25,000 times a connection.)
            enc = hpack.Encoder()
            fields = [(n, v, True) for n, v in base + [(":method", "POST"), (":path", "/upload")]]
            raw = b""
            for i in range(100):
                block = enc.encode(fields) + (enc.encode([("x-a", "v" * 4000)]) if i == 0 else b"") + b"\xbe" * 250
                raw += len(block).to_bytes(3, "big") + bytes([1, 4]) + (1 + 2 * i).to_bytes(4, "big") + block
        elif self.kind == "bodies":
            for _ in range(100):
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, base + [(":method", "POST"), (":path", "/upload"),
                                               ("content-length", str(4 << 20))])
        else:  # trickle
            streams = []
            for _ in range(10):
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, base + [(":method", "POST"), (":path", "/upload"),
                                               ("content-length", "1000")])
                streams.append(sid)
        writer.write(conn.data_to_send())
        if self.kind == "hpack":
            writer.write(raw)
        try:
            await writer.drain()
            if self.kind == "nonreader":
                # Never read: the kernel tells when the proxy cut the connection.
                port = writer.transport.get_extra_info("sockname")[1]
                while time.monotonic() < until:
                    await asyncio.sleep(1)
                    if ESTABLISHED.fresh and port not in ESTABLISHED.ports:
                        break
            else:
                sent_bodies = False
                next_trickle = time.monotonic() + 20
                while time.monotonic() < until:
                    try:
                        data = await asyncio.wait_for(reader.read(65536), 1)
                    except asyncio.TimeoutError:
                        data = None
                    if data == b"":
                        break
                    if data and self.kind != "hpack":  # its frames bypass the h2 library
                        try:
                            conn.receive_data(data)
                        except Exception:  # the proxy may end the connection with anything
                            break
                    if self.kind == "bodies" and not sent_bodies:
                        # As much of each body as the windows allow, never the last byte.
                        for sid in list(conn.streams):
                            room = min(conn.local_flow_control_window(sid), (4 << 20) - 1)
                            if room > 0:
                                try:
                                    conn.send_data(sid, b"b" * room)
                                except Exception:
                                    pass
                    if self.kind == "trickle" and time.monotonic() >= next_trickle:
                        next_trickle = time.monotonic() + 20
                        for sid in list(conn.streams):
                            try:
                                conn.send_data(sid, b"t")
                            except Exception:
                                pass
                    out = conn.data_to_send()
                    if out:
                        writer.write(out)
                        await writer.drain()
        except (OSError, ConnectionError, asyncio.IncompleteReadError):
            pass
        self.closed = time.monotonic()
        writer.transport.abort()


class Established:
    """The local ports of client connections to the proxy that are still
    established, refreshed once a second for all the clients that never read."""

    def __init__(self):
        self.ports = set()
        self.fresh = False

    async def run(self, stop):
        while not stop.is_set():
            out = subprocess.run(["ss", "-tnH", "state", "established", f"( dport = :{PROXY} )"],
                                 capture_output=True, text=True).stdout
            self.ports = {int(l.split()[2].rsplit(":", 1)[1]) for l in out.splitlines() if l.strip()}
            self.fresh = True
            await asyncio.sleep(1)


ESTABLISHED = Established()


def tls_client():
    return asyncio.open_connection("127.0.0.1", PROXY, ssl=tls_context(["http/1.1"]), server_hostname="localhost")


async def load(seconds):
    return await faults.load(seconds, connect=tls_client)


async def sample_rss(pid, peak, stop):
    while not stop.is_set():
        peak[0] = max(peak[0], faults.rss_kib(pid))
        await asyncio.sleep(0.25)


def proxy_conns():
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{PROXY} )"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


async def attack():
    """The hostile connections, in a process of their own so that they do not
    slow down the measuring clients. Prints "ready" once all are open, then
    one JSON line per kind when they have ended."""
    start = time.monotonic()
    stop = asyncio.Event()
    watcher = asyncio.ensure_future(ESTABLISHED.run(stop))
    hostiles = [Hostile(k) for k in KINDS for _ in range(PER_KIND)]
    handshakes = asyncio.Semaphore(32)
    tasks = [asyncio.ensure_future(h.run(handshakes)) for h in hostiles]
    while sum(1 for h in hostiles if h.opened or h.error) < len(hostiles) and time.monotonic() < start + 60:
        await asyncio.sleep(0.2)
    print(json.dumps({"ready": time.monotonic() - start}), flush=True)
    await asyncio.gather(*tasks)
    stop.set()
    await watcher
    for kind in KINDS:
        hs = [h for h in hostiles if h.kind == kind]
        print(json.dumps({
            "kind": kind,
            "opened": sum(1 for h in hs if h.opened),
            "errors": sorted({h.error for h in hs if h.error}),
            "closed": sorted(h.closed - h.opened for h in hs if h.opened and h.closed and h.closed < h.opened + BOUND_S),
            "kept": sum(1 for h in hs if h.opened and (h.closed is None or h.closed >= h.opened + BOUND_S)),
        }), flush=True)


async def main():
    work = tempfile.mkdtemp(prefix="brivel-h2hostile-")
    faults.write_configs(work)
    write_config(work)
    stack = faults.Stack(work)
    stack.start_origin()
    await faults.wait_port(faults.ORIGIN)
    log = open(f"{work}/proxy.log", "w")
    proxy = subprocess.Popen([f"{BUILD}/brivel-proxy", "serve", "-config", f"{work}/h2.yaml"], stdout=log)
    rows, ok = [], True
    try:
        await faults.wait_port(PROXY)
        await load(2)  # warm-up
        base_rss = faults.rss_kib(proxy.pid)
        _, quiet_p99, quiet_rate = await load(8)
        peak, stop = [base_rss], asyncio.Event()
        sampler = asyncio.ensure_future(sample_rss(proxy.pid, peak, stop))
        attacker = await asyncio.create_subprocess_exec(sys.executable, os.path.abspath(__file__), "--attack",
                                                        stdout=asyncio.subprocess.PIPE)
        ready = json.loads(await attacker.stdout.readline())
        statuses, p99, rate = await load(10)
        results = [json.loads(line) for line in (await attacker.stdout.read()).decode().splitlines() if line]
        await attacker.wait()
        stop.set()
        await sampler
        left = proxy_conns()
        rows.append(("all opened", f"in {ready['ready']:.1f} s", True))
        for r in results:
            c = r["closed"]
            spread = f"median {c[len(c) // 2]:.0f} s, the last {c[-1]:.0f} s" if c else "-"
            good = r["kept"] == 0 and r["opened"] == PER_KIND
            ok &= good
            rows.append((f"{r['kind']} x{PER_KIND}", f"opened {r['opened']} {r['errors'] or ''}; closed by the "
                         f"proxy within {BOUND_S} s of opening: {len(c)} ({spread}); still open: {r['kept']}", good))
        rss_ok = peak[0] / 1024 < RSS_BOUND_MIB
        p99_ok = set(statuses) == {200} and p99 <= 2 * max(quiet_p99, 1.0)
        ok &= rss_ok and p99_ok and left == 0
        rows.append(("RSS", f"{base_rss / 1024:.0f} MiB before, peak {peak[0] / 1024:.0f} MiB "
                     f"(bound {RSS_BOUND_MIB} MiB)", rss_ok))
        rows.append(("normal traffic", f"{statuses}; p99 {p99:.1f} ms vs quiet {quiet_p99:.1f} ms; "
                     f"{rate:.0f} vs {quiet_rate:.0f} req/s", p99_ok))
        rows.append(("client connections left at the end", f"{left}", left == 0))
    finally:
        proxy.terminate()
        proxy.wait(timeout=20)
        stack.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("| check | result | ok |\n|---|---|---|")
    for name, result, good in rows:
        print(f"| {name} | {result} | {'yes' if good else 'NO'} |")
    return 0 if ok else 1


if __name__ == "__main__":
    if sys.argv[1:] == ["--attack"]:
        asyncio.run(attack())
        sys.exit(0)
    sys.exit(asyncio.run(main()))
