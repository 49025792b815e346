#!/usr/bin/python3
"""Whether one address's uploads get through while another holds body room open.

  bench/upload_fairness.py [BUILD_DIR]

BUILD_DIR is a release tree with the service built (default: build/bench-release
of this tree, which the bench/*.sh scripts build). Each run starts the service
afresh over TLS (a P-256 pair made by the openssl command) on a free port of
127.0.0.1, with -max-allowed-size 200000000 and -http-read-timeout and
-http-write-timeout 300, so that the holders below stay for the whole run
unless the service ends them.
A holder connects from 127.0.0.2 (its sockets bound there), the good uploads
come from 127.0.0.1:

 alone       nothing held
 h2-heads    11 HTTP/2 connections x 250 streams: POST /info HEADERS with
             content-length 1000000, and never a DATA frame
 h1-heads    2,200 HTTP/1.1 connections, each a POST /info head with
             Content-Length: 1000000 and no body byte
 h1-stalled  200 HTTP/1.1 connections, each a POST /info of 1000000 bytes that
             sends 512 KiB and stalls

The good uploads: 20 POSTs of a JPEG of about 1 MB to /info with curl, 4 at a
time, HTTP/1.1 and HTTP/2 in turn, each allowed 20 s (after one of each, not
counted, that starts the image workers). A failure is a curl
error, a status other than 200 or a body not sent whole. Prints each upload's
time, p50, p99 and the failures, the service's resident memory before the
holders, with them and at its peak during the uploads, and how many holder
connections the service ended. Target: all 20 through, p99 under 1 s.
Last, with nothing held, one 100 MB upload of random bytes (answered 406,
not an image) over each protocol: its time, status and bytes sent.

Uses Debian's python3-h2 (/usr/bin/python3). Runs only on loopback.
"""

import asyncio
import collections
import os
import resource
import ssl
import subprocess
import sys
import tempfile

import h2.config
import h2.connection
import h2.events

from service_process import Service, percentile, self_signed, with_peak

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOLDER = "127.0.0.2"
DECLARED = 1_000_000
GOOD_TIMEOUT = 20


class Holders:
    """The holder connections: opened, and read until the service ends them."""

    def __init__(self, port, cert):
        self.port, self.cert = port, cert
        self.opened = self.unopened = self.stuck = self.ended = self.resets = 0
        self.writers, self.tasks = [], []
        self.limit = asyncio.Semaphore(100)  # handshakes at once

    async def connect(self, alpn):
        ctx = ssl.create_default_context(cafile=self.cert)
        ctx.set_alpn_protocols([alpn])
        async with self.limit:
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", self.port, ssl=ctx, server_hostname="127.0.0.1", local_addr=(HOLDER, 0)), 30)
            except (OSError, asyncio.TimeoutError):
                self.unopened += 1
                return None, None
        w.transport.set_write_buffer_limits(0)  # drain: all of it is with the kernel
        self.opened += 1
        self.writers.append(w)
        return r, w

    def keep(self, reader, feed=None):
        """Reads the connection until its end, in a task of its own (returned)."""
        async def read():
            try:
                while data := await reader.read(65536):
                    if feed:
                        feed(data)
            except (OSError, ssl.SSLError):
                pass
            self.ended += 1
        self.tasks.append(asyncio.create_task(read()))
        return self.tasks[-1]

    async def h2_heads(self, conns=11, streams=250):
        async def one():
            r, w = await self.connect("h2")
            if not w:
                return
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
            conn.initiate_connection()
            for k in range(streams):
                conn.send_headers(1 + 2 * k, [(":method", "POST"), (":path", "/info"), (":scheme", "https"),
                                              (":authority", "127.0.0.1"), ("content-length", str(DECLARED))])
            # The answer to a PING after them says the service has read every HEADERS.
            conn.ping(b"holding!")
            w.write(conn.data_to_send())
            pinged = asyncio.Event()

            def feed(data):
                for e in conn.receive_data(data):
                    if isinstance(e, h2.events.PingAckReceived):
                        pinged.set()
                    elif isinstance(e, h2.events.StreamReset):
                        self.resets += 1
                w.write(conn.data_to_send())
            reading = self.keep(r, feed)
            done, _ = await asyncio.wait([asyncio.create_task(pinged.wait()), reading], timeout=30,
                                         return_when=asyncio.FIRST_COMPLETED)
            if not done:
                self.stuck += 1
        await asyncio.gather(*(one() for _ in range(conns)))

    async def h1_uploads(self, count, sent):
        async def one():
            r, w = await self.connect("http/1.1")
            if not w:
                return
            w.write(f"POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                    f"Content-Length: {DECLARED}\r\n\r\n".encode() + b"x" * sent)
            self.keep(r)
            try:
                await asyncio.wait_for(w.drain(), 30)
            except (OSError, asyncio.TimeoutError):
                self.stuck += 1
        await asyncio.gather(*(one() for _ in range(count)))

    async def close(self):
        for w in self.writers:
            w.transport.abort()
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


async def curl_upload(port, cert, body, proto, timeout):
    """One curl POST of body to /info: (seconds, status, bytes sent, curl's exit status)."""
    p = await asyncio.create_subprocess_exec(
        "curl", "-sS", "--http1.1" if proto == "h1" else "--http2", "--cacert", cert, "--max-time", str(timeout),
        "-o", "/dev/null", "-H", "content-type: image/jpeg", "--data-binary", "@" + body,
        "-w", "%{time_total} %{http_code} %{size_upload}", f"https://127.0.0.1:{port}/info",
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out, _ = await p.communicate()
    took, status, sent = out.decode().split()
    return float(took), status, int(sent), p.returncode


async def good_uploads(service, cert, image, count=20, at_once=4):
    limit = asyncio.Semaphore(at_once)
    size = os.path.getsize(image)

    async def one(i):
        proto = ("h1", "h2")[i % 2]
        async with limit:
            return proto, *await curl_upload(service.port, cert, image, proto, GOOD_TIMEOUT)
    results, peak = await with_peak(service, asyncio.gather(*(one(i) for i in range(count))))
    failed = [r for r in results if not (r[2] == "200" and r[3] == size and r[4] == 0)]
    print("  uploads, s (! failed): " + ", ".join(f"{r[0]} {r[1]:.2f}{'!' if r in failed else ''}" for r in results))
    if failed:
        kinds = collections.Counter(f"{r[0]} status {r[2]}, {r[3]} bytes sent, curl exit {r[4]}" for r in failed)
        print("    failed: " + "; ".join(f"{n} x {kind}" for kind, n in kinds.items()))
    times = [r[1] for r in results]
    return percentile(times, 50), percentile(times, 99), len(failed), peak


async def run(name, build, tls, image, hold=None):
    service = Service(f"{build}/tessarind", "-certfile", f"{tls}/cert.pem", "-keyfile", f"{tls}/key.pem", "-max-allowed-size", "200000000", "-http-read-timeout", "300",
                      "-http-write-timeout", "300")
    holders = Holders(service.port, f"{tls}/cert.pem")
    try:
        # The first requests start the image workers: not part of what is measured.
        for proto in ("h1", "h2"):
            await curl_upload(service.port, f"{tls}/cert.pem", image, proto, GOOD_TIMEOUT)
        before = service.rss()
        if hold:
            await hold(holders)
        held = service.rss()
        p50, p99, failed, peak = await good_uploads(service, f"{tls}/cert.pem", image)
        print(f"  {name}: p50 {p50:.3f} s, p99 {p99:.3f} s, {failed} of 20 failed; service RSS {before:.0f} MiB "
              f"before, {held:.0f} MiB held, {peak:.0f} MiB peak; holders: {holders.opened} opened "
              f"({holders.unopened} not), {holders.stuck} not read within 30 s, {holders.ended} ended by the "
              f"service, {holders.resets} streams reset")
        return p99, failed
    finally:
        await holders.close()
        service.stop()


async def big_upload(build, tls, tmp):
    body = f"{tmp}/big"
    with open(body, "wb") as f:
        f.write(os.urandom(100_000_000))
    service = Service(f"{build}/tessarind", "-certfile", f"{tls}/cert.pem", "-keyfile", f"{tls}/key.pem", "-max-allowed-size", "200000000", "-http-read-timeout", "300",
                      "-http-write-timeout", "300")
    try:
        for proto in ("h1", "h2"):
            (took, status, sent, code), peak = await with_peak(
                service, curl_upload(service.port, f"{tls}/cert.pem", body, proto, 600))
            whole = status == "406" and sent == 100_000_000 and code == 0
            print(f"  100 MB over {proto}: {took:.2f} s, status {status}, {sent} bytes sent, curl exit {code} "
                  f"-> {'whole' if whole else 'FAILED'}; service RSS peak {peak:.0f} MiB")
    finally:
        service.stop()


async def main(build):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as tmp:
        self_signed(tmp)
        image = f"{tmp}/good.jpg"
        subprocess.run(["vips", "gaussnoise", image + "[Q=95]", "1300", "1000"], check=True)
        print(f"load average {open('/proc/loadavg').read().split()[0]}; good uploads: a "
              f"{os.path.getsize(image)}-byte JPEG; descriptors {hard}")
        runs = {
            "alone": None,
            "h2-heads": lambda h: h.h2_heads(),
            "h1-heads": lambda h: h.h1_uploads(2200, 0),
            "h1-stalled": lambda h: h.h1_uploads(200, 512 << 10),
        }
        figures = {name: await run(name, build, tmp, image, hold) for name, hold in runs.items()}
        print("  alone, 100 MB uploads:")
        await big_upload(build, tmp, tmp)
    alone = figures.pop("alone")[0]
    print("targets (all 20 through, p99 under 1 s):")
    for name, (p99, failed) in figures.items():
        verdict = "met" if failed == 0 and p99 < 1 else "NOT MET"
        print(f"  {name}: {failed} failed, p99 {p99:.3f} s ({p99 / alone:.1f} x alone's) -> {verdict}")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1] if len(sys.argv) == 2 else f"{ROOT}/build/bench-release"))
