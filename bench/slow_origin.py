#!/usr/bin/env python3
"""A slow image origin for bench/http_bench.sh --starvation.

  slow_origin.py PORT DELAY FILE

Listens on 127.0.0.1:PORT and answers every GET (or HEAD) after DELAY seconds
with FILE as image/jpeg, keeping the connection open for the next request.
Waiting costs nothing here (asyncio), so any number of requests can wait at
once. Ends on SIGTERM or SIGINT.
"""

import asyncio
import signal
import sys


async def serve(reader, writer, delay, body):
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


async def main(port, delay, path):
    with open(path, "rb") as f:
        body = f.read()
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, delay, body), "127.0.0.1", port, backlog=1024
    )
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]))
