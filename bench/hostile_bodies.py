#!/usr/bin/python3
"""What hostile request bodies can take from the service, measured from outside.

  bench/hostile_bodies.py BUILD_DIR [RUN...]

BUILD_DIR is a release tree with the service (tessarind) and the cleartext
HTTP/2 peer (bench/h2c_server) built; run it against the tree of a baseline
commit too to compare. The runs named (all four by default), each on a fresh
service on a free loopback port:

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
 framing   chunked uploads whose framing never ends, over plain TCP and TLS
           (a throw-away self-signed pair): a chunk-size line, a chunk
           extension and a trailer field that go on until the service
           answers or closes, or 256 MiB are sent (FRAMING_CAP, MiB, sets
           another cap), and a finished 2 MB trailer section (a service that
           takes it reads a body that is no image: 406). Then, as the
           control, a well-formed chunked body of that size (no image
           either). For each: the status line (none: "-"), the bytes the
           client got to send before it (the service drops what comes after
           its answer), how long it took, and the service's resident memory
           before and at its most meanwhile.

Uses Debian's python3-h2 (/usr/bin/python3). Runs only against 127.0.0.1.
"""

import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import h2.config
import h2.connection
import h2.events

from service_process import Service, self_signed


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
              f"{service.rss():.0f} MiB")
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
        before = service.rss()
        clients = []
        for _ in range(200):
            c = H2Conn(service.port)
            for k in range(16):
                c.open(1 + 2 * k, b"y" * 65536)
            clients.append(c)
        drive(clients, 5)
        after = service.rss()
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


def endless_upload(service, tls, start, filler, cap, end=b"", wait=10.0):
    """Sends `start`, then `filler` over and over until the service answers or
    closes, or `cap` bytes are sent, then `end` (and waits up to `wait`
    seconds for an answer); gives the status line, the bytes sent, the
    seconds it took and the most resident memory seen meanwhile."""
    sock = socket.create_connection(("127.0.0.1", service.port))
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
        sock = context.wrap_socket(sock, server_hostname="localhost")
    sock.setblocking(False)
    began = time.monotonic()
    pending, sent, reply, most = memoryview(start), 0, b"", 0.0
    closed, done_at, checked = False, None, began
    while not closed:
        if sent >= cap and end:
            pending, cap, end = memoryview(end), cap + len(end), b""
        if sent >= cap:
            done_at = done_at or time.monotonic()
            if time.monotonic() - done_at > wait:
                break
        readable, writable, _ = select.select([sock], [sock] if sent < cap else [], [], 0.1)
        if readable:
            try:
                data = sock.recv(65536)
                reply += data
                closed = not data or b"\r\n\r\n" in reply
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except OSError:
                closed = True
        if writable and not closed:
            if not pending:
                pending = memoryview(filler)
            try:
                # The same bytes again after a want-write, as TLS needs.
                n = sock.send(pending[: min(len(pending), 65536, cap - sent)])
                sent += n
                pending = pending[n:]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except OSError:
                closed = True
        if time.monotonic() - checked > 0.02:
            most = max(most, service.rss())
            checked = time.monotonic()
    took = time.monotonic() - began
    most = max(most, service.rss())
    sock.close()
    return reply.split(b"\r\n", 1)[0].decode() or "-", sent, took, most


def framing(build, tmp):
    cap = int(os.environ.get("FRAMING_CAP", "256")) << 20
    cert, key = self_signed(tmp)
    head = (b"POST /resize?width=10 HTTP/1.1\r\nHost: t\r\nContent-Type: image/jpeg\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    a = b"a" * 65536
    chunk = b"10000;x=1\r\n" + b"\xff" * 65536 + b"\r\n"
    cases = [
        ("chunk-size line", head + b"5\r\nhello\r\n1", b"0" * 65536),
        ("chunk extension", head + b"5;x=", a),
        ("trailer field", head + b"5\r\nhello\r\n0\r\nX-Sum: ", a),
        ("finished 2 MB trailer",
         head + b"5\r\nhello\r\n0\r\nX-Sum: " + b"a" * 2_000_000 + b"\r\n\r\n", b""),
    ]
    # The control: a well-formed body (no image: it is refused once read) of
    # 64 KiB chunks up to the cap, with an extension and a trailer.
    control = ("well-formed chunked upload", head, chunk, b"0\r\nX-Sum: 1\r\n\r\n")
    for tls in (False, True):
        for name, start, filler, *end in cases + [control]:
            flags = ["-certfile", cert, "-keyfile", key] if tls else []
            service = Service(f"{build}/tessarind", *flags)
            try:
                before = service.rss()
                limit = cap if filler else len(start)
                if end:  # whole chunks only
                    limit = len(start) + cap // len(filler) * len(filler)
                status, sent, took, most = endless_upload(service, tls, start, filler, limit, *end,
                                                          wait=60.0 if end else 10.0)
                print(f"framing {'TLS' if tls else 'TCP'} {name}: {status!r} after {sent / 1024:.0f} KiB "
                      f"in {took:.3f} s; service RSS {before:.1f} MiB before, at most {most:.1f} MiB "
                      f"(+{most - before:.1f} MiB)")
            finally:
                service.stop()


def main():
    runs = ["unkeyed", "h2-early", "cut", "framing"]
    if len(sys.argv) < 2 or any(r not in runs for r in sys.argv[2:]):
        sys.exit(__doc__)
    build = sys.argv[1]
    chosen = sys.argv[2:] or runs
    with tempfile.TemporaryDirectory() as tmp:
        small = jpeg(os.path.join(tmp, "small.jpg"))
        print(f"load average {open('/proc/loadavg').read().split()[0]}; a {len(small)}-byte JPEG")
        if "unkeyed" in chosen:
            unkeyed(build, small)
        if "h2-early" in chosen:
            h2_early(build)
        if "cut" in chosen:
            cut(build, small)
        if "framing" in chosen:
            framing(build, tmp)


if __name__ == "__main__":
    main()
