#!/usr/bin/env bash
# Hand-run measure of GET /health latency while the image side is loaded:
# builds a release tree, starts the service with default options on a free
# loopback port and measures /health one request at a time (a new connection
# each, bench/health_probe.py) for SECONDS in four conditions:
#   idle;
#   busy: twice as many connections as image workers (1.5 x the processors)
#         posting a 4000 x 3000 JPEG to /blur?sigma=20 without pause (wrk);
#   16 and 64 slow uploaders to /resize: half send a chunked body at one byte
#         a second, half send "Expect: 100-continue" and never the body.
# Prints p50, p99 and max in milliseconds (a request over 30 s counts as a
# timeout of 30 s). The target: p99 under 100 ms in every condition.
#   bench/health_latency.sh [SECONDS per condition, default 10]
# Environment: TESSARIND_BIN runs that binary instead of building one.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-release"
seconds="${1:-10}"
work="$build/health_latency"
mkdir -p "$work"

bin="${TESSARIND_BIN:-}"
if [[ -z "$bin" ]]; then
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_SANITIZE=OFF &&
         cmake --build "$build" --target tessarind; } >"$work/build.log" 2>&1; then
    tail -30 "$work/build.log" >&2
    echo "health_latency: the build failed (full log: $work/build.log)" >&2
    exit 1
  fi
  bin="$build/tessarind"
fi

input="$work/large.jpg"
if [[ ! -s "$input" ]]; then
  vips gaussnoise "$work/noise.v" 4000 3000 --mean 128 --sigma 40
  vips cast "$work/noise.v" "$work/grey.v" uchar
  vips bandjoin "$work/grey.v $work/grey.v $work/grey.v" "$work/rgb.v"
  vips copy "$work/rgb.v" "$input[Q=85]"
  rm -f "$work"/*.v
fi

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
"$bin" -a 127.0.0.1 -p "$port" >/dev/null 2>"$work/server.stderr" &
server=$!
load=""
trap 'kill $load 2>/dev/null || true; kill -TERM "$server" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.stderr" >&2; exit 1; }
  sleep 0.05
done

probe() { python3 "$root/bench/health_probe.py" "$@"; }
workers=$(( $(nproc) + $(nproc) / 2 ))
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors, $workers image workers); binary $bin"
rows=()
measure() {  # <label>: one latency run, kept as a row
  local out
  out="$(probe latency "$port" "$seconds")"
  echo "$1: $out"
  rows+=("$1|$out")
}

# Waits (up to two minutes) for the work in hand to finish: /health answered within 1 s.
settle() {
  for _ in $(seq 120); do
    curl -fs -m 1 "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return
    sleep 1
  done
}

measure "idle"

wrk -c$((2 * workers)) -t4 -d$((seconds + 40))s --timeout 60s -s "$root/bench/post_image.lua" \
  "http://127.0.0.1:$port/blur?sigma=20" -- "$input" >"$work/busy.wrk" &
load=$!
sleep 3
measure "busy ($((2 * workers)) blurs)"
kill "$load" 2>/dev/null || true
wait "$load" 2>/dev/null || true
load=""
settle

for clients in 16 64; do
  probe slow "$port" "$clients" $((seconds + 5)) &
  load=$!
  sleep 2
  measure "$clients slow uploaders"
  wait "$load" 2>/dev/null || true
  load=""
  settle
done

echo
printf '%-24s %9s %9s %9s %9s %9s\n' condition requests timeouts "p50 ms" "p99 ms" "max ms"
for row in "${rows[@]}"; do
  IFS='|' read -r label out <<<"$row"
  read -r _ n _ t _ p50 _ p99 _ max <<<"$out"
  printf '%-24s %9s %9s %9s %9s %9s\n' "$label" "$n" "$t" "$p50" "$p99" "$max"
done
echo "target: p99 under 100 ms in every condition"
