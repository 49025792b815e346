"""The service as the Python benchmarks run it: a fresh process on a free
loopback port, waited for until it accepts connections, its resident memory,
its stop, a self-signed pair for its TLS runs, its memory sampled while
work runs, the percentiles of the figures measured, and a reply read."""

import asyncio
import os
import socket
import subprocess
import time

from proc_figures import rss_mib


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def self_signed(tmp):
    """A P-256 certificate for localhost and 127.0.0.1 and its key, made in
    `tmp` as cert.pem and key.pem; their paths."""
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-days", "1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Service:
    """`program` (the service, or bench/h2c_server) with `flags`, listening on
    127.0.0.1 at a free port, started and waited for. Its messages go to
    `stderr` (a file) when given, else nowhere."""

    def __init__(self, program, *flags, stderr=None):
        self.port = free_port()
        self.proc = subprocess.Popen([program, "-p", str(self.port), "-a", "127.0.0.1", *flags],
                                     stdout=subprocess.DEVNULL,
                                     stderr=stderr if stderr is not None else subprocess.DEVNULL)
        until = time.monotonic() + 60
        while time.monotonic() < until:
            if self.proc.poll() is not None:
                raise RuntimeError("the service ended at start")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("the service did not start")

    def rss(self):
        return rss_mib(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # a graceful stop may wait on held or stalled streams
            self.proc.wait()


async def with_peak(service, work):
    """Runs work (a coroutine or future) while sampling the service's resident memory: (its result, the peak MiB)."""
    peak = service.rss()
    task = asyncio.ensure_future(work)
    while not task.done():
        await asyncio.wait([task], timeout=0.1)
        peak = max(peak, service.rss())
    return task.result(), peak


def percentile(values, p):
    """The p-th percentile of values, by the nearest rank."""
    ranked = sorted(values)
    return ranked[max(0, -(-len(ranked) * p // 100) - 1)]


async def read_reply(reader, timeout):
    """One HTTP/1.1 reply from `reader`, its head and its Content-Length body,
    each within `timeout` seconds: its head."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    await asyncio.wait_for(reader.readexactly(length), timeout)
    return head
