#!/usr/bin/python3
"""A TCP proxy that gives a loopback path a round trip: the benchmarks' delay line.

  delay_line.py --listen PORT --to PORT --rtt-ms MS [--queue-mib N]

Listens on 127.0.0.1:PORT (0: a free one) and forwards each connection to
127.0.0.1:--to, holding every chunk it reads for half of MS in each
direction before it writes it on, in order. It adds no other limit on the
bandwidth, but holds at most --queue-mib (default 4) per direction of a
connection: past that it stops reading, so that TCP's flow control reaches
the sender through it. It knows nothing of what it carries (TLS passes
through). Prints "listening on PORT" once it accepts; ends on SIGTERM or
SIGINT.
"""

import argparse
import asyncio
import collections
import signal
import socket

CHUNK = 64 << 10


class Line:
    """One direction of a connection: what was read, each chunk with the time it is due."""

    def __init__(self, delay, limit):
        self.delay, self.limit = delay, limit
        self.chunks = collections.deque()  # (due, bytes); b"" marks the end
        self.held = 0
        self.changed = asyncio.Event()

    async def carry_in(self, reader):
        loop = asyncio.get_running_loop()
        try:
            while True:
                while self.held >= self.limit:
                    self.changed.clear()
                    await self.changed.wait()
                data = await reader.read(CHUNK)
                self.chunks.append((loop.time() + self.delay, data))
                self.held += len(data)
                self.changed.set()
                if not data:
                    return
        except ConnectionError:
            self.chunks.append((loop.time(), b""))
            self.changed.set()

    async def carry_out(self, writer):
        loop = asyncio.get_running_loop()
        while True:
            while not self.chunks:
                self.changed.clear()
                await self.changed.wait()
            due, data = self.chunks[0]
            if due > loop.time():
                await asyncio.sleep(due - loop.time())
            self.chunks.popleft()
            self.held -= len(data)
            self.changed.set()
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()


async def connection(client_reader, client_writer, target, delay, limit):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, server_writer):
        w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    up, down = Line(delay, limit), Line(delay, limit)
    tasks = [asyncio.create_task(c) for c in (up.carry_in(client_reader), up.carry_out(server_writer),
                                              down.carry_in(server_reader), down.carry_out(client_writer))]
    try:
        # Both directions run to their end; a failure on either side (a reset)
        # ends the connection as a whole.
        await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    finally:
        for t in tasks:
            t.cancel()
        for w in (client_writer, server_writer):
            w.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--to", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--queue-mib", type=float, default=4)
    args = parser.parse_args()
    delay, limit = args.rtt_ms / 2000, int(args.queue_mib * (1 << 20))
    server = await asyncio.start_server(lambda r, w: connection(r, w, args.to, delay, limit),
                                        "127.0.0.1", args.listen, backlog=1024)
    print(f"listening on {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
