#!/usr/bin/env bash
# Hand-run benchmark of HTTP/2 against HTTP/1.1 on the image route: POST
# /resize?width=300&quality=80 with the 1920 x 1080 JPEG body, over HTTP/1.1
# with wrk at 64 connections (the service binary) and over HTTP/2 with h2load
# at 8 connections x 8 streams (bench/h2c_server: the same service speaking
# HTTP/2 in the clear, prior knowledge). Runs alternate h1, h2, h2, h1 so that
# drift of the machine weighs on both alike; each figure is the mean of two.
# Prints the table and the target: HTTP/2 at least 0.95 of HTTP/1.1, no failed
# request.
#   bench/http2_bench.sh [--upload] [--build DIR] [duration per run, default 10s]
#
# With --upload it measures the reading of request bodies instead: 16
# connections, one request at a time on each, POST /info with 1 MB of random
# bytes (read whole, then answered 406: not an image), with h2load over
# HTTP/2 (h2c_server) and h2load --h1 over HTTP/1.1 (the service). Target:
# HTTP/2 at least 0.90 of HTTP/1.1, every answer the 406.
# --build DIR measures the release tree DIR as it is (bench/lib.sh).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
mode=image
duration=10s
while [[ $# -gt 0 ]]; do
  case "$1" in
    --upload) mode=upload; shift ;;
    --build) bench_build="$2"; shift 2 ;;
    *) duration="$1"; shift ;;
  esac
done
warmup=2s
query="width=300&quality=80"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_prepare http2_bench h2c_server

# start_server <binary> <curl protocol flag>: on the free port, the access
# log not kept.
start_server() {
  "$1" -a 127.0.0.1 -p "$port" >/dev/null 2>"$log.stderr" &
  server=$!
  for _ in $(seq 200); do
    curl -fs "$2" "$base/health" >/dev/null 2>&1 && return 0
    kill -0 "$server" 2>/dev/null || { cat "$log.stderr" >&2; echo "http2_bench: the server ended" >&2; exit 1; }
    sleep 0.05
  done
  echo "http2_bench: no answer on /health" >&2
  exit 1
}
stop_server() {
  [[ -n "$server" ]] || return 0
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}
trap stop_server EXIT

target=0.95
if [[ "$mode" == upload ]]; then
  target=0.90
  body="$log.upload-body"
  head -c 1000000 /dev/urandom >"$body"
fi

declare -A sum
failed=0
for proto in h1 h2 h2 h1; do
  out="$log.$proto.$RANDOM"
  if [[ "$mode" == upload ]]; then
    if [[ "$proto" == h1 ]]; then
      start_server "$build/tessarind" --http1.1
      post=(--h1 -c16 -t8 --data="$body" "$base/info")
      label="HTTP/1.1, h2load --h1, 16 connections"
    else
      start_server "$build/bench/h2c_server" --http2-prior-knowledge
      post=(-c16 -m1 -t8 --data="$body" "$base/info")
      label="HTTP/2, h2load, 16 connections x 1 stream"
    fi
    h2load -D "${warmup%s}" "${post[@]}" >/dev/null
    echo
    echo "== $label, 1 MB uploads to /info, $duration"
    h2load -D "${duration%s}" "${post[@]}" |
      grep -vE "^(Warm-up|Main benchmark|Stopped all|starting benchmark|spawning thread|progress:)" | tee "$out"
    rps="$(awk '/^finished in/ {gsub(",", ""); print $4}' "$out")"
    # Errored and timed-out requests, and any status but the 406, count as failed.
    errors="$(awk '/^requests:/ {e += $12 + $14} /^status codes:/ {e += $3 + $5 + $9} END {print e + 0}' "$out")"
  elif [[ "$proto" == h1 ]]; then
    start_server "$build/tessarind" --http1.1
    post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
    wrk -c64 -t8 -d"$warmup" "${post[@]}" >/dev/null
    echo
    echo "== HTTP/1.1, wrk, 64 connections, $duration"
    wrk -c64 -t8 -d"$duration" --latency "${post[@]}" | tee "$out"
    rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
    errors="$(awk '/Socket errors:/ {gsub(",", ""); e += $4 + $6 + $8 + $10} /^post_image: non-2xx responses:/ {e += $4} END {print e + 0}' "$out")"
  else
    start_server "$build/bench/h2c_server" --http2-prior-knowledge
    post=(-c8 -m8 -t8 --data="$input" -H "content-type: image/jpeg" "$base/resize?$query")
    h2load -D "${warmup%s}" "${post[@]}" >/dev/null
    echo
    echo "== HTTP/2, h2load, 8 connections x 8 streams, $duration"
    h2load -D "${duration%s}" "${post[@]}" | grep -vE "^(Warm-up|Main benchmark|Stopped all)" | tee "$out"
    rps="$(awk '/^finished in/ {gsub(",", ""); print $4}' "$out")"
    errors="$(awk '/^requests:/ {e += $10 + $12 + $14} /^status codes:/ {e += $7 + $9} END {print e + 0}' "$out")"
  fi
  stop_server
  sum[$proto]="$(awk -v a="${sum[$proto]:-0}" -v b="$rps" 'BEGIN {print a + b}')"
  failed=$((failed + errors))
done

h1="$(awk -v s="${sum[h1]}" 'BEGIN {printf "%.1f", s / 2}')"
h2="$(awk -v s="${sum[h2]}" 'BEGIN {printf "%.1f", s / 2}')"
ratio="$(awk -v a="$h2" -v b="$h1" 'BEGIN {printf "%.3f", a / b}')"
verdict() { if [[ "$1" == 1 ]]; then echo met; else echo "NOT MET"; fi; }
echo
echo "== summary (mean of two runs each)"
if [[ "$mode" == upload ]]; then
  echo "  HTTP/1.1 (h2load --h1, 16 connections): $h1 uploads/s"
  echo "  HTTP/2 (h2load, 16 connections x 1):    $h2 uploads/s"
else
  echo "  HTTP/1.1 (wrk, 64 connections):         $h1 requests/s"
  echo "  HTTP/2 (h2load, 8 connections x 8):     $h2 requests/s"
fi
echo "targets:"
echo "  HTTP/2 / HTTP/1.1 >= $target: $ratio -> $(verdict "$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r >= t)}')")"
echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
