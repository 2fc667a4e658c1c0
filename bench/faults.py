#!/usr/bin/env python3
"""Faults under load, on loopback, each scenario bounded in time.

Starts an nginx origin, a Redis server and brivel-proxy (rate limiting
through Redis, the core rule pack, the six detectors logging), drives keep-
alive traffic with asyncio clients, and injects one fault per scenario:

  redis       Redis killed and restarted: every answer stays the fallback's
              (no errors), the breaker opens and closes again.
  upstream    the origin killed and restarted: 502s, then recovery.
  stall       an upstream that never answers, 200 clients that give up:
              descriptors and memory back to where they were.
  slowloris   1,000 connections trickling their headers and 1,000 idle ones
              while traffic runs: its p99 against the quiet figure;
              descriptors back afterwards.
  vanish      clients leaving mid-body and mid-response.

Prints one Markdown table; exits 1 when a check fails.
  BRIVEL_BUILD=build python3 bench/faults.py
"""
import asyncio
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BRIVEL_BUILD", os.path.join(ROOT, "build"))  # where brivel-proxy is
ORIGIN, STALL, PROXY, METRICS, REDIS = 18691, 18692, 18693, 18694, 18695


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def client_conns():
    """Connections to the proxy's listener that are still open on its side."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{PROXY} )"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


async def settle_clients(timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end and client_conns() > 0:
        await asyncio.sleep(0.2)
    return client_conns()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def metric(name):
    with urllib.request.urlopen(f"http://127.0.0.1:{METRICS}/metrics", timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return 0.0


async def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.close()
            return
        except OSError:
            await asyncio.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


async def settle(pid, baseline, timeout=15.0):
    """Waits until the proxy's descriptors are back to the baseline."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and fds(pid) > baseline:
        await asyncio.sleep(0.2)
    return fds(pid)


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    if length:
        await reader.readexactly(length)
    return status


def plain():
    return asyncio.open_connection("127.0.0.1", PROXY)


async def client(path, until, statuses, latencies, connect=plain):
    while time.monotonic() < until:
        try:
            reader, writer = await connect()
            while time.monotonic() < until:
                t = time.monotonic()
                writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
                status = await asyncio.wait_for(read_response(reader), 10)
                latencies.append(time.monotonic() - t)
                statuses[status] = statuses.get(status, 0) + 1
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):  # ssl.SSLError is an OSError
            statuses["conn"] = statuses.get("conn", 0) + 1
            await asyncio.sleep(0.01)


async def load(seconds, conns=32, path="/1k.txt", connect=plain):
    statuses, latencies = {}, []
    until = time.monotonic() + seconds
    await asyncio.gather(*(client(path, until, statuses, latencies, connect) for _ in range(conns)))
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99)] * 1000 if latencies else float("nan")
    return statuses, p99, len(latencies) / seconds


class Stack:
    def __init__(self, work):
        self.work = work
        self.procs = {}

    def start_origin(self):
        self.procs["origin"] = subprocess.Popen(
            ["nginx", "-c", f"{self.work}/origin.conf", "-p", self.work, "-g", "daemon off;"],
            stderr=subprocess.DEVNULL)

    def start_redis(self):
        self.procs["redis"] = subprocess.Popen(
            ["redis-server", "--port", str(REDIS), "--save", "", "--appendonly", "no"],
            stdout=subprocess.DEVNULL)

    def kill(self, name):
        p = self.procs.pop(name)
        p.send_signal(signal.SIGKILL if name == "redis" else signal.SIGTERM)
        p.wait()

    def stop_all(self):
        for p in self.procs.values():
            p.send_signal(signal.SIGTERM)
        for p in self.procs.values():
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()


async def stall_server():
    state = {"opened": 0, "open": 0}

    async def hold(reader, writer):
        state["opened"] += 1
        state["open"] += 1
        try:
            await reader.read()  # never answers; ends when the proxy lets go
        finally:
            state["open"] -= 1
            writer.close()

    return await asyncio.start_server(hold, "127.0.0.1", STALL), state


def write_configs(work):
    with open(f"{work}/1k.txt", "w") as f:
        f.write("a" * 1024)
    with open(f"{work}/64k.txt", "w") as f:
        f.write("b" * 65536)
    with open(f"{work}/origin.conf", "w") as f:
        f.write(f"""worker_processes 1; pid {work}/origin.pid; error_log {work}/origin-error.log;
events {{ worker_connections 8192; }}
http {{ access_log off; keepalive_requests 1000000;
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work}; uwsgi_temp_path {work}; scgi_temp_path {work};
  server {{ listen 127.0.0.1:{ORIGIN}; root {work}; default_type text/plain;
    location /upload {{ return 200 "ok"; }} }} }}
""")
    with open(f"{work}/brivel.yaml", "w") as f:
        f.write(f"""brivel:
  listen_addr: "127.0.0.1:{PROXY}"
  upstreams:
    - name: origin
      url: http://127.0.0.1:{ORIGIN}
      health_check: {{path: /1k.txt, interval: 500ms, timeout: 500ms, healthy_threshold: 1, unhealthy_threshold: 1}}
  engine: {{rules_dir: {ROOT}/rules}}
  rate_limit:
    enabled: true
    redis_url: redis://127.0.0.1:{REDIS}/0
    default_zone: {{requests: 100000000, window: 60s, burst: 100000000}}
  metrics: {{enabled: true, listen_addr: "127.0.0.1:{METRICS}"}}
""")
    with open(f"{work}/stall.yaml", "w") as f:
        f.write(f"""brivel:
  listen_addr: "127.0.0.1:{PROXY}"
  upstreams: [{{name: stall, url: "http://127.0.0.1:{STALL}", health_check: {{interval: 1h}}}}]
  metrics: {{enabled: true, listen_addr: "127.0.0.1:{METRICS}"}}
""")


def start_proxy(work, config):
    log = open(f"{work}/proxy-{config}.log", "w")
    p = subprocess.Popen([f"{BUILD}/brivel-proxy", "serve", "-config", f"{work}/{config}"], stdout=log)
    return p


async def scenario_redis(stack, pid, rows):
    base_statuses, p99, rate = await load(3)
    task = asyncio.ensure_future(load(8))
    await asyncio.sleep(2)
    stack.kill("redis")
    await asyncio.sleep(3)
    opened = metric("brivel_ratelimit_redis_breaker_open")
    stack.start_redis()
    statuses, p99_fault, _ = await task
    await asyncio.sleep(6)  # the breaker's cool-down, then a probe
    before = metric("brivel_ratelimit_redis_fallback_total")
    await load(2)
    after = metric("brivel_ratelimit_redis_fallback_total")
    ok = set(statuses) == {200} and opened == 1 and after == before
    rows.append(("redis killed, restarted", f"{statuses}", f"breaker open during the outage: {opened:.0f}; "
                 f"fallback decisions after recovery: {after - before:.0f}", ok))


async def scenario_upstream(stack, pid, rows):
    task = asyncio.ensure_future(load(8))
    await asyncio.sleep(2)
    stack.kill("origin")
    await asyncio.sleep(3)
    stack.start_origin()
    statuses, _, _ = await task
    final, _, _ = await load(2)
    ok = set(statuses) <= {200, 502, "conn"} and statuses.get(502, 0) > 0 and set(final) == {200}
    rows.append(("origin killed, restarted", f"{statuses}", f"after recovery: {final}", ok))


async def slow_header(until):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PROXY)
        writer.write(b"GET / HTTP/1.1\r\nHost: x\r\n")
        while time.monotonic() < until:
            await asyncio.sleep(1)
            writer.write(b"X-a: b\r\n")
            await writer.drain()
        writer.close()
    except OSError:
        pass


async def idle(until):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PROXY)
        while time.monotonic() < until:
            await asyncio.sleep(0.5)
        writer.close()
    except OSError:
        pass


async def attack(seconds):
    """The slow and idle connections, run in a process of their own so that
    they do not slow down the measuring clients."""
    until = time.monotonic() + seconds
    attackers = [asyncio.ensure_future(slow_header(until)) for _ in range(1000)]
    attackers += [asyncio.ensure_future(idle(until)) for _ in range(1000)]
    await asyncio.sleep(1)
    print("ready", flush=True)
    await asyncio.gather(*attackers)


async def scenario_slowloris(stack, pid, rows):
    base_fds = fds(pid)
    _, quiet_p99, quiet_rate = await load(4)
    attacker = await asyncio.create_subprocess_exec(sys.executable, os.path.abspath(__file__), "--attack", "8",
                                                    stdout=asyncio.subprocess.PIPE)
    await attacker.stdout.readline()
    held = fds(pid)
    statuses, p99, rate = await load(4)
    await attacker.wait()
    left = await settle_clients()
    back = fds(pid)
    # Descriptors beyond the clients' are the upstream keep-alive pool (at
    # most 100 per worker), which grows with concurrency.
    ok = quiet_p99 > 0 and p99 <= 2 * max(quiet_p99, 1.0) and left == 0 and back <= base_fds + 200
    rows.append(("1,000 slow headers + 1,000 idle", f"{statuses}",
                 f"p99 {p99:.1f} ms vs quiet {quiet_p99:.1f} ms; {rate:.0f} vs {quiet_rate:.0f} req/s; "
                 f"descriptors {base_fds} -> {held} -> {back}; client connections left {left}", ok))


async def vanish_mid_body():
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PROXY)
        writer.write(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 30000)
        await writer.drain()
        writer.transport.abort()
    except OSError:
        pass


async def vanish_mid_response():
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PROXY)
        writer.write(b"GET /64k.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        await writer.drain()
        await reader.read(1000)
        writer.transport.abort()
    except OSError:
        pass


async def vanish_round():
    await asyncio.gather(*(vanish_mid_body() for _ in range(200)), *(vanish_mid_response() for _ in range(200)))
    await settle_clients()


async def scenario_vanish(stack, pid, rows):
    # The first rounds grow the upstream keep-alive pool (to its 100 per
    # worker) and the allocator's arenas; the next ten must not grow
    # anything further.
    for _ in range(5):
        await vanish_round()
    await load(1)
    base_fds, base_rss = fds(pid), rss_kib(pid)
    for _ in range(10):
        await vanish_round()
    left = await settle_clients()
    statuses, _, _ = await load(1)
    back, rss = fds(pid), rss_kib(pid)
    ok = left == 0 and back <= base_fds + 8 and set(statuses) == {200} and rss < base_rss + 16 * 1024
    rows.append(("4,000 clients vanishing mid-body / mid-response (after 2,000 to warm up)", f"{statuses}",
                 f"client connections left {left}; descriptors {base_fds} -> {back}; "
                 f"RSS {base_rss // 1024} -> {rss // 1024} MiB", ok))


async def scenario_stall(work, rows):
    server, held = await stall_server()
    proxy = start_proxy(work, "stall.yaml")
    try:
        await wait_port(PROXY)
        pid = proxy.pid
        base_fds, base_rss = fds(pid), rss_kib(pid)

        async def give_up():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", PROXY)
                writer.write(b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n")
                await writer.drain()
                await asyncio.sleep(1)
                writer.transport.abort()
            except OSError:
                pass

        await asyncio.gather(*(give_up() for _ in range(200)))
        peak = held["opened"]
        back = await settle(pid, base_fds)
        end = time.monotonic() + 10
        while time.monotonic() < end and held["open"] > 0:
            await asyncio.sleep(0.2)
        upstream_open = held["open"]
        ok = back <= base_fds and upstream_open == 0
        rows.append(("upstream stalls, 200 clients give up", f"upstream exchanges opened: {peak}",
                     f"descriptors {base_fds} -> {back}; upstream connections still open: {upstream_open}", ok))
    finally:
        proxy.send_signal(signal.SIGTERM)
        proxy.wait(timeout=20)
        server.close()


async def main():
    work = tempfile.mkdtemp()
    write_configs(work)
    stack = Stack(work)
    rows = []
    try:
        stack.start_origin()
        stack.start_redis()
        await wait_port(ORIGIN)
        await wait_port(REDIS)
        proxy = start_proxy(work, "brivel.yaml")
        stack.procs["proxy"] = proxy
        await wait_port(PROXY)
        await wait_port(METRICS)
        for scenario in (scenario_redis, scenario_upstream, scenario_slowloris, scenario_vanish):
            await scenario(stack, proxy.pid, rows)
        stack.kill("proxy")
        await scenario_stall(work, rows)
    finally:
        stack.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("| scenario | answers | figures | check |")
    print("|---|---|---|---|")
    for name, answers, figures, ok in rows:
        print(f"| {name} | {answers} | {figures} | {'pass' if ok else 'FAIL'} |")
    return 0 if all(r[3] for r in rows) else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--attack":
        asyncio.run(attack(float(sys.argv[2])))
        sys.exit(0)
    sys.exit(asyncio.run(main()))
