#!/usr/bin/python3
"""What hostile request bodies can take from the service, measured from outside.

  bench/hostile_bodies.py BUILD_DIR

BUILD_DIR is a release tree with the service (tessarind) and the cleartext
HTTP/2 peer (bench/h2c_server) built; run it against the tree of a baseline
commit too to compare. Three runs, each on a fresh service on a free
loopback port:

 unkeyed   -key and -max-allowed-size 20000000: seven uploads without the key
           each declare 19.9 MB, send what the service takes of it within a
           few seconds and stall; then the time of a keyed 14 KB POST and the
           bytes the stalled uploads got to send.
 h2-early  -max-allowed-size 20000000 over HTTP/2: seven streams fill the body
           budget and stall, then 200 connections open 16 streams each and
           send what their windows allow of a 64 KiB body; the service's
           resident memory before and after.
 cut       a POST that declares its length, sends half and shuts its sending
           side: the status line the service answers with (none: "-").

Uses Debian's python3-h2 (/usr/bin/python3). Runs only against 127.0.0.1.
"""

import os
import select
import socket
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

from proc_figures import rss_mib


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, program, *flags):
        self.port = free_port()
        self.proc = subprocess.Popen([program, "-p", str(self.port), "-a", "127.0.0.1", *flags],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = time.monotonic() + 60
        while time.monotonic() < until:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the service did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # a graceful stop may wait on stalled streams
            self.proc.wait()


def jpeg(path):
    subprocess.run(["vips", "gaussnoise", path + "[Q=90]", "120", "90"], check=True)
    with open(path, "rb") as f:
        return f.read()


def post(port, target, body, headers=""):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        c.sendall(f"POST {target} HTTP/1.1\r\nHost: t\r\n{headers}Content-Length: {len(body)}\r\n"
                  f"Connection: close\r\n\r\n".encode() + body)
        reply = b""
        while chunk := c.recv(65536):
            reply += chunk
        return reply.split(b"\r\n", 1)[0].decode()


def stalled_uploads(port, headers, count=7, declared=19_900_000, most=19_500_000, within=5.0):
    """Uploads that send what the service takes of `most` bytes within `within` s and stall.

    Gives the connections and the bytes each sent before it stalled or the
    service closed it."""
    conns, sent, live = [], [], []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port))
        c.sendall(f"POST /resize?width=10 HTTP/1.1\r\nHost: t\r\n{headers}Content-Length: {declared}\r\n\r\n".encode())
        c.setblocking(False)
        conns.append(c)
        sent.append(0)
        live.append(True)
    chunk = b"x" * 65536
    until = time.monotonic() + within
    while time.monotonic() < until:
        waiting = [c for c, n, ok in zip(conns, sent, live) if ok and n < most]
        if not waiting:
            break
        _, writable, _ = select.select([], waiting, [], 0.1)
        for c in writable:
            i = conns.index(c)
            try:
                sent[i] += c.send(chunk[: min(len(chunk), most - sent[i])])
            except OSError:  # the service closed the connection
                live[i] = False
    return conns, sent


def unkeyed(build, small):
    service = Service(f"{build}/tessarind", "-key", "k", "-max-allowed-size", "20000000")
    try:
        conns, sent = stalled_uploads(service.port, "")
        start = time.monotonic()
        status = post(service.port, "/resize?width=10", small, "API-Key: k\r\n")
        took = time.monotonic() - start
        print(f"unkeyed: keyed POST {status!r} in {took:.3f} s; the 7 unkeyed uploads sent "
              f"{sum(sent) / 1e6:.1f} MB before they stalled or were closed; service RSS "
              f"{rss_mib(service.proc.pid):.0f} MiB")
        for c in conns:
            c.close()
    finally:
        service.stop()


class H2Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.pending = {}  # stream -> bytes left to send
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def open(self, stream, body, path="/resize?width=10"):
        self.conn.send_headers(stream, [(":method", "POST"), (":path", path), (":scheme", "http"),
                                        (":authority", "t"), ("content-length", str(len(body)))])
        self.pending[stream] = body

    def pump(self):
        for stream, body in list(self.pending.items()):
            try:
                n = min(len(body), self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            except Exception:
                del self.pending[stream]
                continue
            while n > 0:
                self.conn.send_data(stream, body[:n], end_stream=n == len(body))
                body = body[n:]
                n = min(len(body), self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if body:
                self.pending[stream] = body
            else:
                del self.pending[stream]
        self.flush()

    def read(self):
        data = self.sock.recv(1 << 20)
        if not data:
            return False
        self.conn.receive_data(data)
        self.flush()
        return True


def drive(conns, seconds):
    until = time.monotonic() + seconds
    for c in conns:
        c.pump()
    while time.monotonic() < until:
        readable, _, _ = select.select([c.sock for c in conns], [], [], 0.2)
        for s in readable:
            c = next(c for c in conns if c.sock is s)
            if c.read():
                c.pump()


def h2_early(build):
    service = Service(f"{build}/bench/h2c_server", "-max-allowed-size", "20000000")
    try:
        fillers = [H2Conn(service.port) for _ in range(7)]
        for c in fillers:
            c.open(1, b"x" * 19_900_000)
            c.pending[1] = c.pending[1][:19_500_000]  # stalls short of its declared length
        drive(fillers, 8)
        before = rss_mib(service.proc.pid)
        clients = []
        for _ in range(200):
            c = H2Conn(service.port)
            for k in range(16):
                c.open(1 + 2 * k, b"y" * 65536)
            clients.append(c)
        drive(clients, 5)
        after = rss_mib(service.proc.pid)
        print(f"h2-early: service RSS {before:.0f} MiB with the budget full, {after:.0f} MiB after "
              f"200 connections x 16 streams x 64 KiB")
        for c in fillers + clients:
            c.sock.close()
    finally:
        service.stop()


def cut(build, small):
    service = Service(f"{build}/tessarind")
    try:
        with socket.create_connection(("127.0.0.1", service.port), timeout=30) as c:
            c.sendall(f"POST /resize?width=10 HTTP/1.1\r\nHost: t\r\nContent-Length: {len(small)}\r\n\r\n".encode()
                      + small[: len(small) // 2])
            c.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := c.recv(65536):
                reply += chunk
        line = reply.split(b"\r\n", 1)[0].decode() or "-"
        body = reply.split(b"\r\n\r\n", 1)[1].decode() if b"\r\n\r\n" in reply else ""
        print(f"cut: {line} {body}")
    finally:
        service.stop()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        small = jpeg(os.path.join(tmp, "small.jpg"))
        print(f"load average {open('/proc/loadavg').read().split()[0]}; a {len(small)}-byte JPEG")
        unkeyed(build, small)
        h2_early(build)
        cut(build, small)


if __name__ == "__main__":
    main()
