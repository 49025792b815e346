#!/usr/bin/python3
"""Whether remote fetches are served fairly, and whether every request whose
fetch is too slow still gets its reply.

  bench/fetch_fairness.py [BUILD_DIR]

BUILD_DIR is a release tree with the service built (default: build/bench-release
of this tree). Each part starts the service afresh on a free port of 127.0.0.1
with -enable-url-source, and origins of its own in this process (asyncio, on
127.0.0.1):

 hang     accepts, reads the request, never answers
 fast     answers every request at once with a 64 x 48 PNG
 drip     sends the headers of a 100000-byte body, then a byte a second
 stall    sends the headers and 1000 of 100000 bytes, then nothing
 endless  sends a body without a length, 64 KiB every 10 ms, for ever
 big      a 16 x 16 PNG of about 10.4 MB (an overlay's limit is 10 MiB), its
          bytes in a chunk decoders skip, from Python's http.server in a
          process of its own

Parts (each request on a connection of its own):
 fairness  2,100 GET /resize?url=<hang> from 127.0.0.2, then (once the hang
           origin has seen no new request for a second) 20 GETs of <fast>
           from 127.0.0.1, 4 at a time. Target: all 20 answered 200, p99
           under 1 s.
 alone     1,100 GETs of <hang> and then one GET of <fast>, all from
           127.0.0.1. Target: answered 200 within 1 s.
 deadline  with -http-write-timeout 10: 300 GETs, 75 of each of hang, drip,
           stall and endless, at once; then 50 POST /pipeline, each with ten
           watermarkImage steps whose overlays are ten different URLs of
           <big>, 10 at a time. Target: every request gets a reply (a status
           line) before its write timeout.
 pipelines the same 50 pipelines with the default write timeout (60 s).
           Target: every one whose fetches fail gets its error reply; one
           whose overlays all came may still have its image work cut off by
           the write timeout, as any request's is.
Prints, per part, the times (p50, p99, max), the statuses and the requests
that got no reply. Raises the open-file limit to its hard limit.

Uses only the Python standard library. Runs only on loopback.
"""

import asyncio
import collections
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zlib

from service_process import Service, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOLDER, GOOD = "127.0.0.2", "127.0.0.1"


def png(width, height, padding=0):
    """A black truecolour PNG, with `padding` random bytes in a private
    chunk that decoders skip: as many bytes to fetch, as few pixels to work on."""
    raw = b"".join(b"\0" + bytes(width * 3) for _ in range(height))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data +
                                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            (chunk(b"tsRd", os.urandom(padding)) if padding else b"") +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


SMALL = png(64, 48)
BIG = png(16, 16, padding=10_400_000)  # below 10 MiB (10,485,760 bytes) in all


class Origins:
    """The origins on one port each, and how many requests each has seen."""

    def __init__(self, tmp):
        self.ports, self.seen, self.last = {}, collections.Counter(), time.monotonic()
        self.servers, self.writers = [], []
        self.files = {"big": os.path.join(tmp, "big.png")}
        with open(self.files["big"], "wb") as f:
            f.write(BIG)

    async def start(self):
        # The big files come from Python's own file server, a process of its
        # own that sends them by sendfile; this loop has the rest.
        self.ports["big"] = free_port()
        self.files_server = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(self.ports["big"]), "--bind", "127.0.0.1",
             "--directory", os.path.dirname(self.files["big"])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in ("hang", "fast", "drip", "stall", "endless"):
            server = await asyncio.start_server(
                lambda r, w, name=name: self.serve(name, r, w), "127.0.0.1", 0, backlog=4096)
            self.servers.append(server)
            self.ports[name] = server.sockets[0].getsockname()[1]

    def url(self, name, path="/a.png"):
        if name == "big":  # one file under many URLs
            return f"http://127.0.0.1:{self.ports[name]}/big.png?{urllib.parse.quote(path)}"
        return f"http://127.0.0.1:{self.ports[name]}{path}"

    async def serve(self, name, reader, writer):
        self.writers.append(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.seen[name] += 1
                self.last = time.monotonic()
                if name == "hang":
                    await asyncio.sleep(3600)
                head_only = head.startswith(b"HEAD ")
                if name == "fast":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                 str(len(SMALL)).encode() + b"\r\n\r\n" + (b"" if head_only else SMALL))
                    await writer.drain()
                    continue
                if name == "endless":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n")
                    while not head_only:
                        writer.write(b"x" * 65536)
                        await writer.drain()
                        await asyncio.sleep(0.01)
                    writer.close()
                    return
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n")
                if name == "stall":
                    writer.write(SMALL[:1000])
                    await writer.drain()
                    await asyncio.sleep(3600)
                while True:  # drip
                    writer.write(b"x")
                    await writer.drain()
                    await asyncio.sleep(1)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            writer.close()

    async def settled(self, name, least, seconds=1.0, bound=120.0):
        """Until `name` has seen `least` requests more than it had, and then
        none for `seconds` (at most `bound` in all): the number seen."""
        until, before = time.monotonic() + bound, self.seen[name]
        while time.monotonic() < until and (self.seen[name] - before < least or
                                            time.monotonic() - self.last < seconds):
            await asyncio.sleep(0.1)
        return self.seen[name] - before

    def close(self):
        self.files_server.terminate()
        self.files_server.wait()
        for w in self.writers:
            w.close()
        for s in self.servers:
            s.close()


async def request(port, head, body=b"", source=GOOD, timeout=120.0):
    """Sends `head` (and `body`) on a new connection from `source`: the status
    (0: no reply) and the seconds until the reply, or until the connection
    ended without one."""
    started = time.monotonic()
    writer = None
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 30)
        writer.write(head + body)
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), timeout)
        status = int(line.split()[1]) if line.startswith(b"HTTP/") else 0
        return status, time.monotonic() - started
    except (OSError, asyncio.TimeoutError, ValueError, IndexError):
        return 0, time.monotonic() - started
    finally:
        if writer is not None:
            writer.close()


def get(url):
    target = "/resize?width=20&url=" + urllib.parse.quote(url, safe="")
    return f"GET {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode()


def pipeline(urls):
    steps = [{"operation": "watermarkImage", "params": {"image": u}} for u in urls]
    target = "/pipeline?operations=" + urllib.parse.quote(json.dumps(steps), safe="")
    return (f"POST {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
            f"Content-Type: image/png\r\nContent-Length: {len(SMALL)}\r\n\r\n").encode()


def show(name, results):
    times = sorted(t for _, t in results)
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else 0
    statuses = collections.Counter(s for s, _ in results)
    print(f"  {name}: {len(results)} requests, p50 {pick(0.5):.2f} s, p99 {pick(0.99):.2f} s, "
          f"max {times[-1] if times else 0:.2f} s; statuses {dict(sorted(statuses.items()))}; "
          f"no reply {statuses.get(0, 0)}", flush=True)


async def limited(n, jobs):
    gate = asyncio.Semaphore(n)

    async def one(job):
        async with gate:
            return await job

    return await asyncio.gather(*(one(j) for j in jobs))


async def part_fairness(program, origins):
    service = Service(program, "-enable-url-source")
    try:
        held = [asyncio.create_task(request(service.port, get(origins.url("hang", f"/{i}")), source=HOLDER))
                for i in range(2100)]
        print(f"fairness: the hang origin holds {await origins.settled('hang', 900)} requests", flush=True)
        good = await limited(4, [request(service.port, get(origins.url("fast", f"/{i}")), timeout=70)
                                 for i in range(20)])
        show("20 fast fetches from 127.0.0.1", good)
        for t in held:
            t.cancel()
        await asyncio.gather(*held, return_exceptions=True)
    finally:
        service.stop()


async def part_alone(program, origins):
    service = Service(program, "-enable-url-source")
    try:
        held = [asyncio.create_task(request(service.port, get(origins.url("hang", f"/alone/{i}"))))
                for i in range(1100)]
        print(f"alone: the hang origin holds {await origins.settled('hang', 900)} requests", flush=True)
        show("1 fast fetch, same address", [await request(service.port, get(origins.url("fast")), timeout=70)])
        for t in held:
            t.cancel()
        await asyncio.gather(*held, return_exceptions=True)
    finally:
        service.stop()


async def part_deadline(program, origins):
    service = Service(program, "-enable-url-source", "-http-write-timeout", "10")
    try:
        print("deadline (-http-write-timeout 10):", flush=True)
        kinds = ("hang", "drip", "stall", "endless")
        jobs = [request(service.port, get(origins.url(k, f"/d/{i}")), timeout=30) for k in kinds for i in range(75)]
        results = await asyncio.gather(*jobs)
        for n, k in enumerate(kinds):
            show(f"75 fetches of {k}", results[n * 75:(n + 1) * 75])
        jobs = [request(service.port, pipeline([origins.url("big", f"/p/{p}/{i}.png") for i in range(10)]),
                        SMALL, timeout=30) for p in range(50)]
        show("50 pipelines of ten 10 MiB overlays", await limited(10, jobs))
    finally:
        service.stop()


async def part_pipelines(program, origins):
    service = Service(program, "-enable-url-source")
    try:
        print("pipelines (the default -http-write-timeout, 60 s):", flush=True)
        jobs = [request(service.port, pipeline([origins.url("big", f"/q/{p}/{i}.png") for i in range(10)]),
                        SMALL, timeout=90) for p in range(50)]
        show("50 pipelines of ten 10 MiB overlays", await limited(10, jobs))
    finally:
        service.stop()


async def main(build):
    program = os.path.join(build, "tessarind")
    tmp = tempfile.mkdtemp(prefix="fetch_fairness.")
    origins = Origins(tmp)
    await origins.start()
    try:
        await part_fairness(program, origins)
        await part_alone(program, origins)
        await part_deadline(program, origins)
        await part_pipelines(program, origins)
    finally:
        origins.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench-release")
    print(f"load average before the runs: {open('/proc/loadavg').read().split()[:3]} "
          f"({os.cpu_count()} processors)", flush=True)
    asyncio.run(main(build))
