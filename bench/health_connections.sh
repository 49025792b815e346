#!/usr/bin/env bash
# Hand-run check of the HTTP server under 1,000 concurrent keep-alive
# connections: builds a release tree, starts the test server (the route table
# with the health handler) on a free loopback port, runs wrk against
# GET /health and samples the server's thread count while it runs.
#   bench/health_connections.sh [duration, default 10s]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-release"
duration="${1:-10s}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_SANITIZE=OFF >/dev/null
cmake --build "$build" --target test_server >/dev/null

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

"$build/tests/test_server" --tcp "$port" 2>"$build/health_connections.stderr" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done

threads_log="$build/health_connections.threads"
: >"$threads_log"
(
  while kill -0 "$server" 2>/dev/null; do
    awk '/^Threads:/ {print $2}' "/proc/$server/status" >>"$threads_log" 2>/dev/null || true
    sleep 0.5
  done
) &
sampler=$!

wrk -c1000 -t8 -d"$duration" --latency "http://127.0.0.1:$port/health" | tee "$build/health_connections.wrk"
kill "$sampler" 2>/dev/null || true

echo
echo "requests/s: $(awk '/^Requests\/sec:/ {print $2}' "$build/health_connections.wrk")"
errors="$(awk '/Socket errors:|Non-2xx/ {print}' "$build/health_connections.wrk")"
echo "errors:     ${errors:-none}"
echo "threads:    max $(sort -n "$threads_log" | tail -1), samples $(tr '\n' ' ' <"$threads_log")"

kill -TERM "$server"
wait "$server" && echo "server:     stopped, exit status 0" || echo "server:     exit status $?"
trap - EXIT
