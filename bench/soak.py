#!/usr/bin/env python3
"""A soak: moderate load for a while with the configuration rewritten every
2 s (each rewrite reloads the rule pack and the upstream list). Prints the
proxy's RSS, descriptors and the minute's p99 once a minute, and the first
and last rows as a Markdown table; exits 1 when RSS or descriptors grew by
more than a quarter from the first minute to the last.
  BRIVEL_BUILD=build python3 bench/soak.py [minutes=30]
"""
import asyncio
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults as F  # noqa: E402


async def paced_client(until, latencies, statuses):
    while time.monotonic() < until:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", F.PROXY)
            while time.monotonic() < until:
                t = time.monotonic()
                writer.write(b"GET /1k.txt?q=search+terms HTTP/1.1\r\nHost: soak\r\n\r\n")
                status = await asyncio.wait_for(F.read_response(reader), 10)
                latencies.append(time.monotonic() - t)
                statuses[status] = statuses.get(status, 0) + 1
                await asyncio.sleep(0.01)
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            statuses["conn"] = statuses.get("conn", 0) + 1
            await asyncio.sleep(0.05)


async def rewriter(path, until):
    n = 0
    with open(path) as f:
        base = f.read()
    while time.monotonic() < until:
        await asyncio.sleep(2)
        n += 1
        # Written in place as tools do; the comment changes every time.
        with open(path, "w") as f:
            f.write(f"# revision {n}\n" + base)
    return n


async def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 30
    work = tempfile.mkdtemp()
    F.write_configs(work)
    stack = F.Stack(work)
    rows = []
    try:
        stack.start_origin()
        stack.start_redis()
        await F.wait_port(F.ORIGIN)
        await F.wait_port(F.REDIS)
        proxy = F.start_proxy(work, "brivel.yaml")
        stack.procs["proxy"] = proxy
        await F.wait_port(F.PROXY)
        until = time.monotonic() + minutes * 60
        latencies, statuses = [], {}
        clients = [asyncio.ensure_future(paced_client(until, latencies, statuses)) for _ in range(8)]
        rewrites = asyncio.ensure_future(rewriter(f"{work}/brivel.yaml", until))
        minute = 0
        while time.monotonic() < until:
            start = time.monotonic()
            await asyncio.sleep(min(60, max(0.1, until - start)))
            minute += 1
            window, latencies[:] = sorted(latencies), []
            p99 = window[int(len(window) * 0.99)] * 1000 if window else float("nan")
            rate = len(window) / (time.monotonic() - start)
            row = (minute, F.rss_kib(proxy.pid) // 1024, F.fds(proxy.pid), p99, rate)
            rows.append(row)
            print(f"minute {row[0]}: RSS {row[1]} MiB, {row[2]} descriptors, p99 {row[3]:.1f} ms, "
                  f"{row[4]:.0f} req/s", flush=True)
        await asyncio.gather(*clients)
        n = await rewrites
        with open(f"{work}/proxy-brivel.yaml.log") as f:
            reloads = f.read().count("configuration reloaded successfully")
    finally:
        stack.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    first, last = rows[0], rows[-1]
    print(f"\nanswers: {statuses}; rewrites {n}, reloads {reloads}\n")
    print("| minute | RSS (MiB) | descriptors | p99 (ms) | req/s |")
    print("|---|---|---|---|---|")
    for r in (first, last):
        print(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]:.1f} | {r[4]:.0f} |")
    flat = last[1] <= first[1] * 1.25 + 4 and last[2] <= first[2] * 1.25 + 4
    return 0 if flat and set(statuses) == {200} else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
