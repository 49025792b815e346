#!/usr/bin/python3
"""What remote fetches from hostile origins cost the service, and whether
another client's fetches still get through.

  bench/fetch_memory.py [BUILD_DIR]

BUILD_DIR is a release tree with the service built (default: build/bench-release
of this tree). Each run starts the service afresh on a free port of 127.0.0.1
with -enable-url-source (its fetch budget is the default 64 MiB); the origins
are small asyncio servers in this process, on 127.0.0.1. The hostile requests
come from 127.0.0.2 (sockets bound there), the good ones from 127.0.0.1, all
GET /info?url=... over HTTP/1.1 with Connection: close.

 held        1,024 fetches of an origin that accepts and never answers: the
             fixed cost of a running exchange, (RSS with them - before) / 1024
 stalls-4    4 fetches whose origin declares 16 MiB and sends one byte, then
             20 good fetches (4 at a time) of a 37 KB JPEG from a fast origin
 stalls-7    the same with 7 stalls and -max-allowed-size 10485760 (the
             origin declares 10 MiB, HEAD and GET)
 headers-280 1,024 fetches whose origin sends about 280 KB of header lines and
             stalls: each should get a clear error
 headers-60  1,024 fetches whose origin sends 60 KB of header lines and stalls
             (the headers never end): the peak while they hold, sampled for
             20 s, against the fetch budget plus 1,024 exchanges' fixed cost
 tls-stuck   100 https fetches of an origin that accepts TCP and never answers
             the ClientHello: RSS with them - before (target at most 20 MB)

Prints, for each run, the service's resident memory before, while held and at
its peak, the good fetches' times (p50, p99) and failures, and how the hostile
fetches ended (status and the start of the error, counted). Targets: the good
fetches all through with p99 under 1 s; growth within 64 MiB plus the fixed
cost per exchange; tls-stuck growth at most 20 MB.

Uses only the Python standard library and the vips command. Runs only on loopback.
"""

import asyncio
import collections
import os
import re
import resource
import subprocess
import sys
import tempfile

from service_process import Service, percentile, with_peak

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOSTILE, GOOD = "127.0.0.2", "127.0.0.1"
BUDGET_MIB = 64
MIB = 1 << 20


class Origin:
    """An origin on 127.0.0.1: `answer(reader, writer, head)` serves each
    request head; counts what it was asked to count, and holds its
    connections until the run ends."""

    def __init__(self, answer):
        self.answer = answer
        self.count = 0
        self.changed = asyncio.Event()
        self.writers = []

    async def start(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0, backlog=4096)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    def counted(self):
        self.count += 1
        self.changed.set()

    async def wait_count(self, n, timeout):
        loop = asyncio.get_running_loop()
        until = loop.time() + timeout
        while self.count < n and loop.time() < until:
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), until - loop.time())
            except asyncio.TimeoutError:
                break
        return self.count >= n

    async def serve(self, reader, writer):
        self.writers.append(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                if not await self.answer(self, reader, writer, head):
                    break
            await reader.read()  # held until the client goes
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def close(self):
        self.server.close()
        for w in self.writers:
            w.transport.abort()


def stall_answer(declared):
    """Declares `declared` bytes and sends one (a HEAD gets the head alone)."""
    async def answer(origin, reader, writer, head):
        writer.write(f"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {declared}\r\n\r\n".encode())
        if head.startswith(b"HEAD "):
            return True
        writer.write(b"\xff")
        await writer.drain()
        origin.counted()
        return False
    return answer


def file_answer(body):
    async def answer(origin, reader, writer, head):
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                     str(len(body)).encode() + b"\r\n\r\n" + (b"" if head.startswith(b"HEAD ") else body))
        await writer.drain()
        return True
    return answer


def header_answer(size):
    """Header lines of about 64 bytes up to `size` bytes; the headers never end."""
    lines = [b"HTTP/1.1 200 OK\r\n"]
    total = len(lines[0])
    while total < size:
        line = b"X-Pad-%06d: " % len(lines) + b"a" * 48 + b"\r\n"
        lines.append(line)
        total += len(line)
    data = b"".join(lines)

    async def answer(origin, reader, writer, head):
        writer.write(data)
        try:
            await writer.drain()
            origin.counted()
        except ConnectionError:
            pass
        return False
    return answer


async def silent_answer(origin, reader, writer, head):
    origin.counted()
    return False


async def get(port, target, local, timeout):
    """One GET: (seconds, status, body); status 0 when it failed or timed out."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(local, 0))
        writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = await asyncio.wait_for(reader.read(), timeout)
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
        return loop.time() - start, status, body
    except (OSError, asyncio.TimeoutError, ValueError, IndexError):
        return loop.time() - start, 0, b""
    finally:
        if writer:
            writer.transport.abort()


def info(url):
    return "/info?url=" + url.replace(":", "%3A").replace("/", "%2F")


def endings(results):
    def kind(status, body):
        text = re.sub(r"https?://127\.0\.0\.1:\d+/\w+\.jpg", "<url>", body.decode(errors="replace"))
        return f"{status} {text[:120]}"
    kinds = collections.Counter(kind(status, body) for _, status, body in results)
    return "; ".join(f"{n} x {kind}" for kind, n in kinds.most_common())


async def hold(service, port, targets, origin, wait):
    """Starts a GET of each target from HOSTILE, waits for the origin to count
    them all (at most `wait` s) and a second more: (the tasks, RSS MiB)."""
    tasks = [asyncio.ensure_future(get(port, t, HOSTILE, 300)) for t in targets]
    reached = await origin.wait_count(len(targets), wait)
    await asyncio.sleep(1)
    print(f"  the origin counted {origin.count} of {len(targets)}" + ("" if reached else " (NOT all)"))
    return tasks, service.rss()


async def release(tasks):
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


async def run_held(build):
    service = Service(f"{build}/tessarind", "-enable-url-source")
    origin = await Origin(silent_answer).start()
    try:
        before = service.rss()
        tasks, held = await hold(service, service.port, [info(f"http://127.0.0.1:{origin.port}/h{i}.jpg")
                                                         for i in range(1024)], origin, 60)
        per = (held - before) * MIB / 1024 / 1024
        print(f"held: RSS before {before:.0f} MiB, with 1,024 waiting for headers {held:.0f} MiB: "
              f"{per:.0f} KiB per exchange")
        await release(tasks)
        return per
    finally:
        await origin.close()
        service.stop()


async def run_stalls(build, image, stalls, declared, flags, per):
    service = Service(f"{build}/tessarind", "-enable-url-source", *flags)
    stall = await Origin(stall_answer(declared)).start()
    fast = await Origin(file_answer(image)).start()
    good = info(f"http://127.0.0.1:{fast.port}/good.jpg")
    try:
        await get(service.port, good, GOOD, 60)  # starts the image workers
        before = service.rss()
        tasks, held = await hold(service, service.port, [info(f"http://127.0.0.1:{stall.port}/s{i}.jpg")
                                                         for i in range(stalls)], stall, 30)
        limit = asyncio.Semaphore(4)

        async def one():
            async with limit:
                return await get(service.port, good, GOOD, 120)
        results, peak = await with_peak(service, asyncio.gather(*(one() for _ in range(20))))
        times = [r[0] for r in results]
        failed = [r for r in results if r[1] != 200]
        growth = peak - before
        bound = BUDGET_MIB + stalls * per / 1024
        print(f"stalls-{stalls}: RSS before {before:.0f} MiB, with the stalls {held:.0f}, peak {peak:.0f} "
              f"(+{growth:.1f} MiB; bound {bound:.1f})")
        print("  good fetches, s: " + ", ".join(f"{t:.3f}" for t in times))
        print(f"  p50 {percentile(times, 50):.3f} s, p99 {percentile(times, 99):.3f} s, failed {len(failed)}"
              + (f" ({endings(failed)})" if failed else ""))
        verdict = "met" if not failed and percentile(times, 99) < 1 and growth <= bound else "NOT MET"
        print(f"  -> {verdict}")
        await release(tasks)
    finally:
        await stall.close()
        await fast.close()
        service.stop()


async def run_headers(build, size, per, sample):
    service = Service(f"{build}/tessarind", "-enable-url-source")
    origin = await Origin(header_answer(size)).start()
    try:
        before = service.rss()
        tasks = [asyncio.ensure_future(get(service.port, info(f"http://127.0.0.1:{origin.port}/h{i}.jpg"),
                                           HOSTILE, 300)) for i in range(1024)]
        done = asyncio.gather(*tasks)
        if sample:
            # Sampled while they hold (the header wait ends them after 30 s).
            _, peak = await with_peak(service, asyncio.wait([done], timeout=sample))
            results = await done
        else:
            results, peak = await with_peak(service, done)
        growth = peak - before
        bound = BUDGET_MIB + 1024 * per / 1024
        print(f"headers-{size // 1000}: RSS before {before:.0f} MiB, peak {peak:.0f} (+{growth:.1f} MiB; bound "
              f"{bound:.1f}); the origin sent all its headers {origin.count} times")
        print(f"  ended: {endings(results)}")
        print(f"  -> {'met' if growth <= bound else 'NOT MET'}")
    finally:
        await origin.close()
        service.stop()


async def run_tls(build):
    service = Service(f"{build}/tessarind", "-enable-url-source")

    async def hello(origin, reader, writer, head):
        return False
    origin = Origin(hello)

    async def serve(reader, writer):  # counts the ClientHello, answers nothing
        origin.writers.append(writer)
        try:
            if await reader.read(1):
                origin.counted()
            await reader.read()
        except (ConnectionError, asyncio.CancelledError):
            pass
    origin.server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    origin.port = origin.server.sockets[0].getsockname()[1]
    try:
        before = service.rss()
        tasks, held = await hold(service, service.port, [info(f"https://127.0.0.1:{origin.port}/t{i}.jpg")
                                                         for i in range(100)], origin, 9)
        growth = held - before
        print(f"tls-stuck: RSS before {before:.0f} MiB, with 100 handshakes waiting {held:.0f} MiB "
              f"(+{growth:.1f} MiB) -> {'met' if growth <= 20 else 'NOT MET'}")
        await release(tasks)
    finally:
        await origin.close()
        service.stop()


async def main(build):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as tmp:
        path = f"{tmp}/good.jpg"
        subprocess.run(["vips", "gaussnoise", path + "[Q=95]", "250", "180"], check=True)
        with open(path, "rb") as f:
            image = f.read()
    print(f"{build}: load average {open('/proc/loadavg').read().split()[0]}; good fetches: a "
          f"{len(image)}-byte JPEG; descriptors {hard}")
    per = await run_held(build)
    await run_stalls(build, image, 4, 16 << 20, [], per)
    await run_stalls(build, image, 7, 10485760, ["-max-allowed-size", "10485760"], per)
    await run_headers(build, 280_000, per, None)
    await run_headers(build, 60_000, per, 20)
    await run_tls(build)


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1] if len(sys.argv) == 2 else f"{ROOT}/build/bench-release"))
