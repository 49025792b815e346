#!/usr/bin/python3
"""Hostile request headers against a running service, and what they cost it.

Run by hand against a release build of the service serving TLS
(-certfile, -keyfile; a self-signed pair will do): HTTP/2 is chosen by ALPN,
HTTP/1.1 asked for likewise. PID is the server's process: its resident
memory (VmRSS) and CPU time (user + system, all threads) are read from /proc.

  header_abuse.py h2-streams PORT PID CONNECTIONS [FIELDS]
      CONNECTIONS connections each open 250 streams of POST /resize whose
      header lists are FIELDS empty fields (default 31,700: 1 HPACK byte
      each, just within the 1 MiB limit as counted), never sending a body.
      Prints the server's memory with all of them waiting.
  header_abuse.py h1 PORT PID CONNECTIONS [FIELDS]
      CONNECTIONS connections each send POST /resize with FIELDS empty
      fields "a:" (default 262,000: just under 1 MiB on the wire) and a
      Content-Length whose body never comes. Prints the statuses and the
      server's memory with all of them waiting.
  header_abuse.py bomb PORT PID [ENTRY] [WIRE]
      One dynamic-table entry of ENTRY bytes (default 4,000), then named by
      every further byte of a header block of WIRE bytes (default 1 MiB).
      Prints the reply and the server's CPU time for it (best of 3).
  header_abuse.py cookies PORT PID FIELDS [REQUESTS]
      GET /health with FIELDS cookie crumbs of 1 HPACK byte each, REQUESTS
      times (default 50) on one connection. Prints the server's CPU time per
      request.
  header_abuse.py ratios PORT PID
      The costs that must not grow with what a block unpacks to: bombs with
      entries of 500 and 4,000 bytes in blocks of 512 KiB (the larger below
      3 times the smaller), and 2,000 against 16,000 cookie crumbs (below 12
      times) and 16,000 crumbs against 16,000 other fields (below 3 times).
"""

import socket
import ssl
import struct
import sys
import time

from proc_figures import rss_mib, cpu_seconds

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 1, 4, 1


def connect(port, protocol):
    """A TLS connection to the service that chose `protocol` by ALPN."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols([protocol])
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    assert sock.selected_alpn_protocol() == protocol, sock.selected_alpn_protocol()
    return sock


def integer(value, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix, `first` holding the other bits."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name_index, value):
    """A field without indexing, its name from the static table."""
    return integer(name_index, 4) + integer(len(value), 7) + value


def request_block(method, path):
    # :method GET (2) or POST (3), :scheme http (6), :path, :authority
    return bytes([0x82 if method == b"GET" else 0x83, 0x86]) + literal(4, path) + literal(1, b"t")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def header_frames(stream, block, end_stream):
    out = []
    for at in range(0, max(len(block), 1), 16384):
        flags = END_HEADERS if at + 16384 >= len(block) else 0
        if at == 0 and end_stream:
            flags |= END_STREAM
        out.append(frame(HEADERS if at == 0 else CONTINUATION, flags, stream, block[at:at + 16384]))
    return b"".join(out)


class H2Connection:
    """An HTTP/2 connection, read only while waiting (one thread: the TLS
    socket is not shared)."""

    def __init__(self, port):
        self.sock = connect(port, "h2")
        self.buf = b""
        self.resets = {}
        self.bodies = {}
        self.done = set()
        self.pings = 0
        self.closed = False
        self.send(PREFACE + frame(SETTINGS, 0, 0))

    def send(self, data):
        self.sock.sendall(data)

    def pump(self, until, timeout=300):
        """Reads frames and records them until `until()` holds."""
        self.sock.settimeout(timeout)
        while not until() and not self.closed:
            while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
                try:
                    chunk = self.sock.recv(1 << 16)
                except (OSError, ssl.SSLError):
                    chunk = b""
                if not chunk:
                    self.closed = True
                    return
                self.buf += chunk
            length = int.from_bytes(self.buf[:3], "big")
            kind, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            if kind == SETTINGS and not flags & ACK:
                self.send(frame(SETTINGS, ACK, 0))
            elif kind == PING and flags & ACK:
                self.pings += 1
            elif kind == RST_STREAM:
                self.resets[stream] = int.from_bytes(payload, "big")
                self.done.add(stream)
            elif kind == DATA:
                self.bodies[stream] = self.bodies.get(stream, b"") + payload
                if payload:
                    self.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))))
            if kind in (DATA, HEADERS) and flags & END_STREAM:
                self.done.add(stream)

    def settle(self):
        """Returns once the server has answered a PING sent now."""
        want = self.pings + 1
        self.send(frame(PING, 0, 0, b"settled!"))
        self.pump(lambda: self.pings >= want)

    def wait(self, stream):
        self.pump(lambda: stream in self.done)


def h2_streams(port, pid, connections, fields=31700):
    before = rss_mib(pid)
    conns = []
    for _ in range(connections):
        c = H2Connection(port)
        # The first field is put in the dynamic table (index 62), the rest name it.
        block = request_block(b"POST", b"/resize") + b"\x40\x01a\x00" + b"\xbe" * (fields - 1)
        c.send(header_frames(1, block, False))
        block = request_block(b"POST", b"/resize") + b"\xbe" * fields
        c.send(b"".join(header_frames(id, block, False) for id in range(3, 500, 2)))
        c.settle()
        conns.append(c)
    refused = sum(len(c.resets) for c in conns)
    print(f"h2-streams: {connections} x 250 streams of {fields} empty fields: RSS {before:.0f} -> "
          f"{rss_mib(pid):.0f} MiB, {refused} streams reset")


def h1(port, pid, connections, fields=262000):
    before = rss_mib(pid)
    request = (b"POST /resize HTTP/1.1\r\nHost: t\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n" +
               b"a:\r\n" * fields + b"\r\n")
    socks, statuses = [], {}
    for _ in range(connections):
        s = connect(port, "http/1.1")
        s.sendall(request)
        socks.append(s)
    time.sleep(2)  # a hand-run figure: the server has the requests by now
    for s in socks:
        s.settimeout(0.2)
        try:
            status = s.recv(64).split(b" ")[1].decode()
        except (socket.timeout, ssl.SSLError, IndexError):
            status = "none yet (body awaited)"
        statuses[status] = statuses.get(status, 0) + 1
    print(f"h1: {connections} requests of {fields} empty fields: RSS {before:.0f} -> {rss_mib(pid):.0f} MiB, "
          f"statuses {statuses}")


def bomb_cpu(port, pid, entry, wire):
    """The server's least CPU time (of 3) for one bomb, and its reply."""
    block = request_block(b"GET", b"/health") + b"\x40" + integer(6, 7) + b"x-bomb" + integer(entry, 7) + b"v" * entry
    block += b"\xbe" * (wire - len(block))
    best, reply = None, None
    for _ in range(3):
        c = H2Connection(port)
        c.settle()
        start = cpu_seconds(pid)
        c.send(header_frames(1, block, True))
        c.wait(1)
        c.settle()
        spent = cpu_seconds(pid) - start
        best = spent if best is None else min(best, spent)
        reply = c.bodies.get(1, b"")[:40] or f"reset {c.resets.get(1)}"
    return best, reply


def bomb(port, pid, entry=4000, wire=1 << 20):
    best, reply = bomb_cpu(port, pid, entry, wire)
    print(f"bomb: {entry}-byte entry, {wire}-byte block: server CPU {best * 1000:.0f} ms, reply {reply!r}")


def fields_cpu(port, pid, fields, requests=50, name=b"cookie"):
    """The server's CPU time a request for FIELDS fields named `name`."""
    c = H2Connection(port)
    # One field put in the dynamic table, then named by one byte each.
    first = request_block(b"GET", b"/health") + b"\x40" + integer(len(name), 7) + name + integer(3, 7) + b"c=1"
    c.send(header_frames(1, first, True))
    c.wait(1)
    c.settle()
    block = request_block(b"GET", b"/health") + b"\xbe" * fields
    start = cpu_seconds(pid)
    for i in range(requests):
        c.send(header_frames(3 + 2 * i, block, True))
    c.wait(1 + 2 * requests)
    c.settle()
    return (cpu_seconds(pid) - start) / requests, len(block)


def cookies(port, pid, fields, requests=50):
    spent, size = fields_cpu(port, pid, fields, requests)
    print(f"cookies: {fields} crumbs ({size} bytes): server CPU {spent * 1000:.1f} ms a request")


def verdict(ok):
    return "met" if ok else "MISSED"


def ratios(port, pid):
    """What a header block costs grows with its wire size, not with what it
    unpacks to, and cookie crumbs are joined in linear time."""
    wire = 512 << 10
    small, _ = bomb_cpu(port, pid, 500, wire)
    large, _ = bomb_cpu(port, pid, 4000, wire)  # unpacks to 8 times as much
    print(f"bomb, {wire}-byte blocks: 500-byte entry {small * 1000:.0f} ms, 4000-byte {large * 1000:.0f} ms; "
          f"ratio {large / small:.2f}, target below 3: {verdict(large < 3 * small)}")
    few, _ = fields_cpu(port, pid, 2000)
    many, _ = fields_cpu(port, pid, 16000)
    plain, _ = fields_cpu(port, pid, 16000, name=b"x-c")
    print(f"cookies: 2000 crumbs {few * 1000:.2f} ms, 16000 {many * 1000:.2f} ms; "
          f"ratio {many / few:.2f}, target below 12: {verdict(many < 12 * few)}")
    print(f"16000 crumbs against 16000 other fields ({plain * 1000:.2f} ms): ratio {many / plain:.2f}, "
          f"target below 3: {verdict(many < 3 * plain)}")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    mode, port, pid, *rest = sys.argv[1:]
    run = {"h2-streams": h2_streams, "h1": h1, "bomb": bomb, "cookies": cookies,
           "ratios": ratios}.get(mode)
    if not run:
        sys.exit(__doc__)
    run(int(port), int(pid), *map(int, rest))


if __name__ == "__main__":
    main()
