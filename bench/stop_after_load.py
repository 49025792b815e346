#!/usr/bin/env python3
"""A graceful stop after remote fetches that never end, every client gone.

  stop_after_load.py BUILD [FETCHES [CLIENTS [GIVE_UP[:MOST] [RAMP]]]]

An origin on 127.0.0.1 accepts connections and reads requests but never
answers. CLIENTS clients (1,500 by default, started evenly over RAMP
seconds, 0 by default) ask the service built in BUILD for
/resize?url=<that origin> until FETCHES requests (2,100 by default) have
gone out. A client keeps its connection for as long as answers come (the
service answers once the fetch's time has run out); a request not answered
within GIVE_UP seconds (40 by default; with GIVE_UP:MOST, a time drawn
between the two for each request) is given up: the client closes the
connection and sends the next request on a new one. More clients than the
fetch client runs at once keep a queue of fetches waiting behind the
running ones.

Once every client has gone and the service's descriptors are back to what
it had before the load, it waits a few seconds more and sends SIGTERM: the
stop is graceful when the service exits 0 (within its own deadline). Prints
the requests sent, answered and not, the descriptors before, at the most
and after, how long the stop took, the exit status and the service's last
messages; exits 1 when the stop was not graceful.
"""

import asyncio
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_process import Service, read_reply  # noqa: E402

SETTLE = 60.0  # the most the descriptors are waited for after the load
QUIET = 3.0  # the time left between the descriptors' return and the signal


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def hanging_origin():
    async def hold(reader, writer):
        try:
            while await reader.read(65536):
                pass
        except ConnectionError:
            pass
        finally:
            writer.close()

    return await asyncio.start_server(hold, "127.0.0.1", 0, backlog=4096)


async def client(port, target, give_up, start, left, counts):
    """Sends the request on a kept connection for as long as answers come;
    one not answered within `give_up` seconds ends the connection, and the
    next request goes out on a new one."""
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    await asyncio.sleep(start)
    reader = writer = None
    while left[0] > 0:
        left[0] -= 1
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await writer.drain()
            counts["sent"] += 1
            wait = random.uniform(give_up[0], give_up[-1])
            head = await read_reply(reader, wait)
            counts["answered"] += 1
            if b"connection: close" in head.lower():
                writer.close()
                writer = None
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            counts["unanswered"] += 1
            if writer is not None:
                writer.close()
            writer = None
    if writer is not None:
        writer.close()


async def load(service, fetches, clients, give_up, ramp):
    origin = await hanging_origin()
    origin_port = origin.sockets[0].getsockname()[1]
    target = f"/resize?width=20&url=http://127.0.0.1:{origin_port}/x.jpg"
    pid = service.proc.pid
    before = descriptors(pid)
    left, most = [fetches], [before]
    counts = {"sent": 0, "answered": 0, "unanswered": 0}

    async def watch():
        while True:
            most[0] = max(most[0], descriptors(pid))
            await asyncio.sleep(0.2)

    watcher = asyncio.create_task(watch())
    started = time.monotonic()
    await asyncio.gather(*(client(service.port, target, give_up, ramp * i / clients, left, counts)
                           for i in range(clients)))
    loaded = time.monotonic() - started
    until = time.monotonic() + SETTLE
    while descriptors(pid) > before and time.monotonic() < until:
        await asyncio.sleep(0.2)
    settled = descriptors(pid)
    await asyncio.sleep(QUIET)
    watcher.cancel()
    origin.close()
    return counts, loaded, before, most[0], settled


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    fetches = int(sys.argv[2]) if len(sys.argv) > 2 else 2100
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
    give_up = [float(t) for t in (sys.argv[4] if len(sys.argv) > 4 else "40").split(":")]
    ramp = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 4 * clients + 256:
        sys.exit(f"open files limited to {hard}: raise the hard limit or use fewer clients")

    with tempfile.NamedTemporaryFile("w+", prefix="stop_after_load.", suffix=".log") as log:
        service = Service(f"{build}/tessarind", "-enable-url-source", stderr=log)
        try:
            counts, loaded, before, most, settled = asyncio.run(
                load(service, fetches, clients, give_up, ramp))
            stopping = time.monotonic()
            service.proc.send_signal(signal.SIGTERM)
            try:
                status = service.proc.wait(30)
            except subprocess.TimeoutExpired:
                status = "none within 30 s"
            took = time.monotonic() - stopping
        finally:
            if service.proc.poll() is None:
                service.proc.kill()
                service.proc.wait()
        log.seek(0)
        last = log.read().strip().splitlines()[-3:]

    print(f"requests {counts['sent']} in {loaded:.1f} s ({counts['answered']} answered, "
          f"{counts['unanswered']} not); descriptors before {before}, at most {most}, "
          f"after {settled}")
    print(f"stop: exit {status} after {took:.2f} s")
    for line in last:
        print(f"  {line}")
    sys.exit(0 if status == 0 else 1)


if __name__ == "__main__":
    main()
