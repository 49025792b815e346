#!/usr/bin/python3
"""What HTTP/2 clients that never acknowledge the service's SETTINGS make it hold.

  bench/h2_no_ack.py [--within-window] [BUILD_DIR]

BUILD_DIR is a release tree with bench/h2c_server built (the service speaking
HTTP/2 in the clear; default: build/bench-release of this tree, which
bench/http2_bench.sh builds). It runs on a free port of 127.0.0.1 with its
default flags. 40 connections each send the preface and an empty SETTINGS and
never acknowledge the service's SETTINGS: until they do, a stream's window
is the protocol's default of 65,535 bytes, whatever the service asked for.
Each opens 250 streams (POST /info, content-length 1000000), sends 65,535
bytes of DATA on each, then a PING; a connection has been read once the
PING's answer comes or the service has ended it. The DATA goes out whatever
the connection's window, unless --within-window: then the client waits for
the service's WINDOW_UPDATEs on the connection.

Prints the service's resident memory before and after, what was sent (and how
much of it beyond the connection windows the service had opened by then, and
what it opened of them in all), how each
connection ended (GOAWAY with its error code, closed without one, or still
open) and the streams reset, by error code. Target: the growth at most the
body budget (128 MiB) and 40 x 64 KiB beyond it.

Uses hpack from Debian's python3-h2 (/usr/bin/python3). Runs only on loopback.
"""

import asyncio
import collections
import os
import sys

import hpack

from service_process import Service

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONNECTIONS, STREAMS, PER_STREAM = 40, 250, 65_535
BUDGET_MIB = 128  # the service's body budget (bodyBudget in its server settings)
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_HEADERS, ACK = 4, 1
ERRORS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
          "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
          "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def error_name(payload):
    code = int.from_bytes(payload[:4], "big")
    return ERRORS[code] if code < len(ERRORS) else f"error {code}"


class Client:
    """One connection: raw frames out; what comes back is read and tallied, SETTINGS never acknowledged."""

    def __init__(self):
        self.window = 65_535  # the connection's send window, as the service opened it
        self.opened = 65_535  # what the service opened of it in all
        self.sent = self.beyond = 0
        self.goaway = None
        self.closed = False
        self.resets = collections.Counter()
        self.changed = asyncio.Event()  # a WINDOW_UPDATE, a PING's answer or the end
        self.answered = False
        self.writer = self.reading = None

    async def read(self, reader, writer):
        try:
            while True:
                head = await reader.readexactly(9)
                kind, flags = head[3], head[4]
                stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                payload = await reader.readexactly(int.from_bytes(head[:3], "big"))
                if kind == WINDOW_UPDATE and stream == 0:
                    increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
                    self.window += increment
                    self.opened += increment
                elif kind == GOAWAY:
                    self.goaway = error_name(payload[4:8])
                elif kind == RST_STREAM:
                    self.resets[error_name(payload)] += 1
                elif kind == PING and flags & ACK:
                    self.answered = True
                elif kind == PING:
                    writer.write(frame(PING, ACK, 0, payload))
                self.changed.set()
        except (asyncio.IncompleteReadError, ConnectionError):
            self.closed = True
            self.changed.set()

    async def run(self, port, within):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        self.writer = writer
        self.reading = asyncio.create_task(self.read(reader, writer))
        encoder = hpack.Encoder()
        out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", frame(SETTINGS, 0, 0)]
        for k in range(STREAMS):
            out.append(frame(HEADERS, END_HEADERS, 1 + 2 * k, encoder.encode(
                [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/info"),
                 ("content-length", "1000000")])))
        try:
            writer.write(b"".join(out))
            for k in range(STREAMS):
                left = PER_STREAM
                while left and not self.closed:
                    n = min(16_384, left)
                    while within and self.window < n and not self.closed:
                        self.changed.clear()
                        await self.changed.wait()
                    if self.closed:
                        break
                    writer.write(frame(DATA, 0, 1 + 2 * k, b"x" * n))
                    self.beyond += min(n, max(0, n - self.window))
                    self.window -= n
                    self.sent += n
                    left -= n
                    await writer.drain()
            writer.write(frame(PING, 0, 0, b"all sent"))
            await writer.drain()
        except ConnectionError:
            pass
        # The service answers the PING once it has read all that came before it.
        while not self.answered and not self.closed:
            self.changed.clear()
            await self.changed.wait()

    def close(self):
        if self.writer:
            self.writer.transport.abort()
            self.reading.cancel()


async def main(build, within):
    service = Service(f"{build}/bench/h2c_server")
    port = service.port
    try:
        before = service.rss()
        clients = [Client() for _ in range(CONNECTIONS)]
        try:
            await asyncio.wait_for(asyncio.gather(*(c.run(port, within) for c in clients)), 120)
        except asyncio.TimeoutError:
            print("  not all read within 120 s")
        after = service.rss()
        ends = collections.Counter(f"GOAWAY {c.goaway}" if c.goaway else "closed" if c.closed else "open"
                                   for c in clients)
        resets = sum((c.resets for c in clients), collections.Counter())
        sent, beyond = sum(c.sent for c in clients), sum(c.beyond for c in clients)
        opened = sum(c.opened for c in clients)
        growth = after - before
        limit = BUDGET_MIB + CONNECTIONS * 64 / 1024
        print(f"load average {open('/proc/loadavg').read().split()[0]}; {CONNECTIONS} connections x {STREAMS} "
              f"streams x {PER_STREAM} bytes, SETTINGS never acknowledged"
              f"{', within the connection windows' if within else ''}")
        print(f"  sent {sent / 2**20:.1f} MiB of DATA, {beyond / 2**20:.1f} MiB of it beyond the connection windows "
              f"the service had opened by then; it opened {opened / 2**20:.1f} MiB of them in all")
        print(f"  connections: {dict(ends)}; streams reset: {dict(resets) or 'none'}")
        print(f"  service RSS {before:.0f} MiB before, {after:.0f} MiB after: +{growth:.0f} MiB")
        print("target:")
        print(f"  growth <= {limit:.1f} MiB (the body budget and 40 x 64 KiB): +{growth:.0f} MiB -> "
              f"{'met' if growth <= limit else 'NOT MET'}")
        for c in clients:
            c.close()
    finally:
        service.stop()

if __name__ == "__main__":
    args = sys.argv[1:]
    within = "--within-window" in args
    args = [a for a in args if a != "--within-window"]
    if len(args) > 1 or any(a.startswith("-") for a in args):
        sys.exit(__doc__)
    asyncio.run(main(args[0] if args else f"{ROOT}/build/bench-release", within))
