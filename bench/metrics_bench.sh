#!/usr/bin/env bash
# Hand-run benchmark of what the metrics cost. Builds a release tree, then
# measures GET /health and POST /resize?width=300&quality=80 (a 1920 x 1080
# JPEG body) at 64 connections with wrk against the service without and with
# -enable-metrics, interleaved (without, with, with, without) so that drift of
# the machine weighs on both alike; each figure is the mean of two runs. Then
# it fills the metrics of the running service with every route and method
# (and images of the test JPEG) and times scrapes of /metrics over HTTP in
# the text format, in protocol buffers and gzipped, and runs
# bench/metrics_scrape, which times the same scrape in process and counts its
# heap. Prints the ratios and the targets: /resize with metrics at least 0.98
# of without, /health at least 0.95, a scrape under 5 ms and 1 MB.
#   bench/metrics_bench.sh [duration per run, default 10s]
#   bench/metrics_bench.sh --scrape-only   skips the wrk runs
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
scrape_only=0
if [[ "${1:-}" == "--scrape-only" ]]; then
  scrape_only=1
  shift
fi
duration="${1:-10s}"
warmup=2s
query="width=300&quality=80"

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_prepare metrics_bench metrics_scrape

start_server() {
  "$build/tessarind" -a 127.0.0.1 -p "$port" "$@" >/dev/null 2>"$log.stderr" &
  server=$!
  for _ in $(seq 200); do
    curl -fs "$base/health" >/dev/null 2>&1 && return 0
    kill -0 "$server" 2>/dev/null || { cat "$log.stderr" >&2; echo "metrics_bench: the server ended" >&2; exit 1; }
    sleep 0.05
  done
  echo "metrics_bench: no answer on /health" >&2
  exit 1
}
stop_server() {
  [[ -n "$server" ]] || return 0
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}
trap stop_server EXIT

declare -A sum count
failed=0
# run <label> <wrk arguments...>: warm-up, then the measured run at 64 connections.
run() {
  local label="$1"
  shift
  wrk -c64 -t8 -d"$warmup" "$@" >/dev/null
  local out="$log.$(echo "$label" | tr ' /' '__')"
  wrk -c64 -t8 -d"$duration" "$@" >"$out"
  local rps errors
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  errors="$(awk '/Socket errors:/ {gsub(",", ""); s += $4 + $6 + $8 + $10} /Non-2xx or 3xx responses:/ {s += $5}
               /^post_image: non-2xx responses:/ {s += $4} END {print s + 0}' "$out")"
  failed=$((failed + errors))
  printf '%-28s %11s requests/s %5s failed\n' "$label" "$rps" "$errors"
  sum[$label]="$(awk -v a="${sum[$label]:-0}" -v b="$rps" 'BEGIN {print a + b}')"
  count[$label]=$((${count[$label]:-0} + 1))
}

post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
echo
echo "== 64 connections, $duration per run"
setups=(without with with without)
((scrape_only)) && setups=()
for setup in "${setups[@]}"; do
  if [[ "$setup" == with ]]; then start_server -enable-metrics; else start_server; fi
  run "GET /health $setup" "$base/health"
  run "POST /resize $setup" "${post[@]}"
  stop_server
done

# Scrapes of a service that has seen every route and method.
start_server -enable-metrics
routes=(/ /form /health /metrics /resize /fit /enlarge /extract /crop /smartcrop /rotate /autorotate /flip /flop
        /thumbnail /zoom /convert /watermark /watermarkimage /info /blur /pipeline /no/such/route)
for route in "${routes[@]}"; do
  for method in GET HEAD POST OPTIONS PUT; do
    case "$method" in
      POST) curl -s -m 30 -o /dev/null -H "Content-Type: image/jpeg" --data-binary "@$input" "$base$route?$query" ;;
      HEAD) curl -s -m 30 -o /dev/null -I "$base$route?$query" ;;
      *) curl -s -m 30 -o /dev/null -X "$method" "$base$route?$query" ;;
    esac || true
  done
done
echo
echo "== scrapes over HTTP (every route and method present), 200 each"
proto="application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"
for format in text protobuf text+gzip protobuf+gzip; do
  args=()
  [[ "$format" == protobuf* ]] && args+=(-H "Accept: $proto")
  [[ "$format" == *gzip ]] && args+=(-H "Accept-Encoding: gzip")
  for _ in $(seq 200); do
    curl -s -o /dev/null -w '%{time_total} %{size_download}\n' "${args[@]}" "$base/metrics"
  done | sort -n | awk -v f="$format" '{t[NR] = $1; s = $2} END {
      printf "%-14s median %.2f ms, p90 %.2f ms, %d bytes\n", f, t[int(NR / 2)] * 1000, t[int(NR * 0.9)] * 1000, s}'
done
stop_server

echo
echo "== the same scrape in process (bench/metrics_scrape: every route, method and status)"
"$build/bench/metrics_scrape" 500 | tee "$log.scrape"

echo
verdict() { awk -v ok="$1" 'BEGIN {print (ok ? "met" : "NOT MET")}'; }
mean() { awk -v s="${sum[$1]}" -v n="${count[$1]}" 'BEGIN {print s / n}'; }
echo "targets (requests/s with metrics / without, at 64 connections):"
((scrape_only)) || for pair in "POST /resize|0.98" "GET /health|0.95"; do
  IFS='|' read -r route target <<<"$pair"
  ratio="$(awk -v a="$(mean "$route with")" -v b="$(mean "$route without")" 'BEGIN {printf "%.3f", a / b}')"
  echo "  $route >= $target: $ratio -> $(verdict "$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r >= t)}')")"
done
worst_ms="$(awk 'NR > 2 {if ($2 > m) m = $2} END {print m}' "$log.scrape")"
worst_kib="$(awk 'NR > 2 {if ($5 > m) m = $5} END {print m}' "$log.scrape")"
echo "  a scrape under 5 ms (slowest format's mean in process): $worst_ms ms -> $(verdict "$(awk -v v="$worst_ms" 'BEGIN {print (v < 5)}')")"
echo "  a scrape under 1 MB (largest heap peak): $worst_kib KiB -> $(verdict "$(awk -v v="$worst_kib" 'BEGIN {print (v < 1024)}')")"
echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
