#!/usr/bin/env python3
"""Clients for bench/health_latency.sh.

  health_probe.py latency PORT SECONDS
      GET /health one request at a time (a new connection each) for SECONDS;
      prints "requests N timeouts T p50 X p99 Y max Z" (milliseconds; a request
      that takes longer than 30 s counts as a timeout of 30 s).
  health_probe.py slow PORT CLIENTS SECONDS
      CLIENTS slow uploaders to POST /resize for SECONDS, then closes them:
      every other one sends a chunked body at one byte a second, the others
      send "Expect: 100-continue" with a declared body that never comes.
"""

import http.client
import socket
import sys
import threading
import time

TIMEOUT = 30.0


def latency(port, seconds):
    times, timeouts = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
        try:
            conn.request("GET", "/health")
            conn.getresponse().read()
        except (OSError, http.client.HTTPException):
            timeouts += 1
        finally:
            conn.close()
        times.append((time.monotonic() - start) * 1000)
        time.sleep(0.01)
    times.sort()

    def at(q):
        return times[min(len(times) - 1, int(q * len(times)))]

    print(f"requests {len(times)} timeouts {timeouts} "
          f"p50 {at(0.50):.1f} p99 {at(0.99):.1f} max {times[-1]:.1f}")


def slow_client(port, index, stop):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    except OSError:
        return
    head = "POST /resize?width=100 HTTP/1.1\r\nHost: bench\r\nContent-Type: image/jpeg\r\n"
    try:
        if index % 2 == 0:
            s.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode())
            while not stop.wait(1.0):
                s.sendall(b"1\r\n\xff\r\n")
        else:
            s.sendall((head + "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n").encode())
            stop.wait()
    except OSError:
        pass
    finally:
        s.close()


def slow(port, clients, seconds):
    stop = threading.Event()
    threads = [threading.Thread(target=slow_client, args=(port, i, stop), daemon=True)
               for i in range(clients)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout=5)


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "latency":
        latency(port, float(sys.argv[3]))
    elif mode == "slow":
        slow(port, int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit(__doc__)
