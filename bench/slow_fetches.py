#!/usr/bin/env python3
"""Slow remote fetches for bench/http_bench.sh --starvation.

  slow_fetches.py origin PORT DELAY FILE
      Listens on 127.0.0.1:PORT and answers every GET (or HEAD) after DELAY
      seconds with FILE as image/jpeg, keeping the connection open for the
      next request. Waiting costs nothing here (asyncio), so any number of
      requests (thousands) can wait at once. Ends on SIGTERM or SIGINT.
  slow_fetches.py load URL CLIENTS RAMP SECONDS
      CLIENTS keep-alive clients, started evenly over RAMP seconds, each
      sending GET URL again as soon as its answer has come, until SECONDS have
      passed since the start (or SIGTERM). Staggered starts spread the answers
      of a slow origin over time instead of letting them all come at once.
      Prints "requests N non-2xx M errors E" at the end.
"""

import asyncio
import signal
import sys
from urllib.parse import urlsplit

from service_process import read_reply

TIMEOUT = 40.0


async def answer_slowly(reader, writer, delay, body):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            await asyncio.sleep(delay)
            header = (
                b"HTTP/1.1 200 OK\r\n"
                b"Content-Type: image/jpeg\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n"
            )
            writer.write(header if head.startswith(b"HEAD ") else header + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    except asyncio.CancelledError:
        pass  # shutting down with the request still waiting
    finally:
        writer.close()


async def until_signal(work=None):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    waits = [asyncio.create_task(stop.wait())] + ([work] if work else [])
    await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)


async def origin(port, delay, path):
    with open(path, "rb") as f:
        body = f.read()
    server = await asyncio.start_server(
        lambda r, w: answer_slowly(r, w, delay, body), "127.0.0.1", port, backlog=1024
    )
    async with server:
        await until_signal()


async def client(url, start, end, counts):
    await asyncio.sleep(start)
    loop = asyncio.get_running_loop()
    request = f"GET {url.path}?{url.query} HTTP/1.1\r\nHost: {url.netloc}\r\n\r\n".encode()
    writer = None
    while loop.time() < end:
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection(url.hostname, url.port)
            writer.write(request)
            head = await read_reply(reader, TIMEOUT)
            counts["requests"] += 1
            if not head.startswith(b"HTTP/1.1 2"):
                counts["non-2xx"] += 1
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            counts["errors"] += 1
            if writer is not None:
                writer.close()
            writer = None
    if writer is not None:
        writer.close()


async def load(url, clients, ramp, seconds):
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    counts = {"requests": 0, "non-2xx": 0, "errors": 0}
    parsed = urlsplit(url)
    work = asyncio.gather(*(client(parsed, ramp * i / clients, end, counts) for i in range(clients)))
    await until_signal(work)
    # Stopped early: the clients still waiting end here, quietly.
    work.cancel()
    await asyncio.gather(work, return_exceptions=True)
    print(f"requests {counts['requests']} non-2xx {counts['non-2xx']} errors {counts['errors']}", flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "origin":
        asyncio.run(origin(int(args[1]), float(args[2]), args[3]))
    elif len(args) == 5 and args[0] == "load":
        asyncio.run(load(args[1], int(args[2]), float(args[3]), float(args[4])))
    else:
        sys.exit(__doc__)
