#!/usr/bin/env bash
# Hand-run end-to-end benchmark of the image service over HTTP against the
# engine's own throughput. Builds a release tree, measures the engine without
# HTTP (bench/throughput: the same job on all cores, in threads and in
# processes), starts the service binary with default options on a free
# loopback port and runs wrk on POST /resize?width=300&quality=80 with a
# 1920 x 1080 JPEG body at 1, 8 and 64 connections, then GET /health at 64
# connections as the floor. The server's peak resident memory is taken per run
# (VmHWM, reset through clear_refs before each run: needs root). Prints a table
# and the targets: at 8 and 64 connections at least 0.90 of the engine's
# all-core images/s, peak RSS below 200 MB at 64 connections, no failed request.
#   bench/http_bench.sh [duration per run, default 10s]
#
# With --middleware it measures instead what the middleware chain costs: GET
# /health and the same POST /resize, each at 64 connections, first against the
# service with no middleware, then against it with every middleware on (CORS,
# URL signatures, the API key, cache headers, a throttle whose rate never
# refuses, one disabled endpoint that the runs do not use). Both servers get
# the same requests: a signed URL, the "API-Key" header and an "Origin". It
# prints the ratios with to without and the targets: /health at least 0.90,
# /resize at least 0.98, no failed request.
#   bench/http_bench.sh --middleware [duration per run, default 10s]
#
# With --https it measures what TLS costs: POST /resize at 64 connections
# over HTTPS/1.1 against plain HTTP in the same run (a fresh P-256 pair made
# with the openssl command), and new TLS handshakes per second (one client,
# no session resumption: openssl s_time -new, GET /health) against
# `openssl s_server -www` on the same pair. It prints the ratios and the
# target: HTTPS at least 0.95 of plain HTTP, no failed request.
#   bench/http_bench.sh --https [duration per run, default 10s]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-release"
mode=default
if [[ "${1:-}" == "--middleware" || "${1:-}" == "--https" ]]; then
  mode="${1#--}"
  shift
fi
duration="${1:-10s}"
warmup=2s
cores="$(nproc)"
query="width=300&quality=80"

case "$duration" in
  *ms) echo "http_bench: give the duration in seconds, minutes or hours" >&2; exit 2 ;;
  *s) seconds="${duration%s}" ;;
  *m) seconds=$((${duration%m} * 60)) ;;
  *h) seconds=$((${duration%h} * 3600)) ;;
  *) seconds="$duration" ;;
esac

log="$build/http_bench"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_SANITIZE=OFF &&
       cmake --build "$build" --target tessarind throughput; } >"$log.build" 2>&1; then
  tail -30 "$log.build" >&2
  echo "http_bench: the build failed (full log: $log.build)" >&2
  exit 1
fi

input="$log.jpg"
"$build/bench/throughput" --write-input "$input"

# Other work on the machine skews every figure: show how busy it was.
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) ($cores processors)"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
base="http://127.0.0.1:$port"
server=""
ready_headers=()  # what the readiness check on /health sends

# start_server [flags...]: the service on the free port; the access log
# (standard output) is not kept.
start_server() {
  "$build/tessarind" -a 127.0.0.1 -p "$port" "$@" >/dev/null 2>"$log.stderr" &
  server=$!
  for _ in $(seq 200); do
    curl -fs "${ready_headers[@]}" "$base/health" >/dev/null 2>&1 && break
    kill -0 "$server" 2>/dev/null || { cat "$log.stderr" >&2; echo "http_bench: the server ended" >&2; exit 1; }
    sleep 0.05
  done
  curl -fs "${ready_headers[@]}" "$base/health" >/dev/null || { echo "http_bench: no answer on /health" >&2; exit 1; }
}
stop_server() {
  [[ -n "$server" ]] || return 0
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
}
trap stop_server EXIT

# Starts a new peak for the server's resident memory; false when it cannot.
reset_peak() { echo 5 2>/dev/null >"/proc/$server/clear_refs"; }
peak_mb() { awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$server/status"; }

rows=()
# run <label> <connections> <output file> <wrk arguments...>: warm-up, then the measured run.
run() {
  local label="$1" conns="$2" out="$3"
  shift 3
  local threads=$((conns < 8 ? conns : 8))
  wrk -c"$conns" -t"$threads" -d"$warmup" "$@" >/dev/null
  local peak_note=""
  reset_peak || peak_note=" (since start)"
  echo
  echo "== $label, $conns connections, $duration"
  wrk -c"$conns" -t"$threads" -d"$duration" --latency "$@" | tee "$out"
  local rps p50 p99 socket non2xx
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  p50="$(awk '$1 == "50%" {print $2}' "$out")"
  p99="$(awk '$1 == "99%" {print $2}' "$out")"
  socket="$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$out")"
  if grep -q '^post_image: non-2xx responses:' "$out"; then
    non2xx="$(awk '/^post_image: non-2xx responses:/ {print $4}' "$out")"
  else
    non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$out")"
  fi
  rows+=("$label|$conns|$rps|$p50|$p99|$(peak_mb)$peak_note|$((${socket:-0} + ${non2xx:-0}))")
}

verdict() { awk -v ok="$1" 'BEGIN {print (ok ? "met" : "NOT MET")}'; }

# summarise <title>: the table of the runs of a set-up comparison; sets
# rps_of[label] (the mean of a label's runs) and failed (their errors).
declare -A rps_of
failed=0
summarise() {
  echo
  echo "== summary: $1"
  printf '%-20s %5s %11s %9s %9s %12s %7s\n' route conns requests/s p50 p99 "peak RSS MB" errors
  local row label conns rps p50 p99 mb errors
  for row in "${rows[@]}"; do
    IFS='|' read -r label conns rps p50 p99 mb errors <<<"$row"
    rps_of[$label]="$(awk -v a="${rps_of[$label]:-}" -v b="$rps" 'BEGIN {print (a == "" ? b : (a + b) / 2)}')"
    failed=$((failed + errors))
    printf '%-20s %5s %11s %9s %9s %12s %7s\n' "$label" "$conns" "$rps" "$p50" "$p99" "$mb" "$errors"
  done
}

# sign_url <key> <path> <query>: the query with "sign" added, computed as a
# client does: HMAC-SHA256 keyed with <key> over the path and the query in
# canonical form (names in byte order, values of one name in their order,
# both form-encoded), as URL-safe base64 without padding.
sign_url() {
  python3 - "$@" <<'EOF'
import base64, hashlib, hmac, sys
from urllib.parse import quote_plus, unquote_plus

key, path, query = sys.argv[1:4]
pairs = []
for part in query.split("&"):
    if not part or ";" in part:
        continue
    name, _, value = part.partition("=")
    pairs.append((unquote_plus(name), unquote_plus(value)))
pairs = [p for p in pairs if p[0] != "sign"]
pairs.sort(key=lambda p: p[0].encode())  # stable: values keep their order
canonical = "&".join(quote_plus(n, safe="") + "=" + quote_plus(v, safe="") for n, v in pairs)
digest = hmac.new(key.encode(), (path + canonical).encode(), hashlib.sha256).digest()
sign = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
print(query + ("&" if query else "") + "sign=" + sign)
EOF
}

if [[ "$mode" == middleware ]]; then
  signature_key="bench-url-signature-key-01234567"  # 32 characters
  api_key="bench-api-key"
  signed_query="$(sign_url "$signature_key" /resize "$query")"
  headers=(-H "API-Key: $api_key" -H "Origin: http://bench.example")
  ready_headers=("${headers[@]}")
  all_on=(-cors -enable-url-signature -url-signature-key "$signature_key" -key "$api_key"
          -http-cache-ttl 3600 -concurrency 1000000000 -disable-endpoints blur)
  post=(-s "$root/bench/post_image.lua" "${headers[@]}" "$base/resize?$signed_query" -- "$input")
  # Interleaved, so that drift of the machine over the runs (its load, its
  # clock) weighs on both set-ups alike; each figure is the mean of two runs.
  for setup in none all all none; do
    if [[ "$setup" == none ]]; then start_server; else start_server "${all_on[@]}"; fi
    status="$(curl -s -o /dev/null -w '%{http_code}' "${headers[@]}" -H "Content-Type: image/jpeg" \
      --data-binary "@$input" "$base/resize?$signed_query")"
    [[ "$status" == 200 ]] || { echo "http_bench: the signed POST /resize answered $status ($setup)" >&2; exit 1; }
    if [[ "$setup" == all ]]; then
      # The checks are on: both are refused (403 and 401).
      unsigned="$(curl -s -o /dev/null -w '%{http_code}' "${headers[@]}" --data-binary "@$input" "$base/resize?$query")"
      keyless="$(curl -s -o /dev/null -w '%{http_code}' "$base/health")"
      echo "with every middleware: unsigned POST /resize answered $unsigned, /health without key $keyless"
    fi
    run "GET /health $setup" 64 "$log.mw-health-$setup" "${headers[@]}" "$base/health"
    run "POST /resize $setup" 64 "$log.mw-post-$setup" "${post[@]}"
    stop_server
  done

  summarise "middleware none against all"
  echo
  echo "targets (requests/s with every middleware / with none):"
  for pair in "GET /health|0.90" "POST /resize|0.98"; do
    IFS='|' read -r route target <<<"$pair"
    ratio="$(awk -v a="${rps_of[$route all]}" -v n="${rps_of[$route none]}" 'BEGIN {printf "%.3f", a / n}')"
    echo "  $route at 64 connections >= $target: $ratio -> $(verdict "$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r >= t)}')")"
  done
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  exit 0
fi

# handshake_rate <label> <host:port> <output file> [s_time arguments...]: new
# TLS handshakes per second of one client for the run's duration.
handshake_rate() {
  local label="$1" connect="$2" out="$3"
  shift 3
  {
    echo
    echo "== new TLS handshakes, $label $*, $duration"
    openssl s_time -connect "$connect" -new -time "$seconds" "$@" 2>&1 | tee "$out" | grep 'real seconds' || true
  } >&2
  awk '/connections in .* real seconds/ {printf "%.1f", $1 / $4}' "$out"
}

if [[ "$mode" == https ]]; then
  tls="$log-tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/key.pem" -out "$tls/cert.pem" >/dev/null 2>&1
  # Interleaved, as in --middleware; each figure is the mean of two runs.
  for setup in http https https http; do
    if [[ "$setup" == https ]]; then
      base="https://127.0.0.1:$port"
      ready_headers=(--cacert "$tls/cert.pem")
      start_server -certfile "$tls/cert.pem" -keyfile "$tls/key.pem"
    else
      base="http://127.0.0.1:$port"
      ready_headers=()
      start_server
    fi
    run "POST /resize $setup" 64 "$log.tls-post-$setup" -s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input"
    if [[ "$setup" == https && -z "${ours:-}" ]]; then
      ours="$(handshake_rate tessarind "127.0.0.1:$port" "$log.tls-handshakes" -www /health)"
      ours_bare="$(handshake_rate tessarind "127.0.0.1:$port" "$log.tls-handshakes-bare")"
    fi
    stop_server
  done
  openssl s_server -accept "$port" -cert "$tls/cert.pem" -key "$tls/key.pem" -www -quiet >/dev/null 2>&1 &
  s_server=$!
  sleep 0.5
  theirs="$(handshake_rate "openssl s_server" "127.0.0.1:$port" "$log.tls-handshakes-s_server" -www /health)"
  theirs_bare="$(handshake_rate "openssl s_server" "127.0.0.1:$port" "$log.tls-handshakes-s_server-bare")"
  kill -TERM "$s_server" 2>/dev/null || true
  wait "$s_server" 2>/dev/null || true

  summarise "HTTPS against plain HTTP"
  ratio="$(awk -v s="${rps_of[POST /resize https]}" -v p="${rps_of[POST /resize http]}" 'BEGIN {printf "%.3f", s / p}')"
  echo
  ratio_of() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN {print (b > 0 ? sprintf("%.3f", a / b) : "?")}'; }
  echo "new TLS handshakes/s of one client, tessarind against openssl s_server:"
  echo "  each with GET /health: ${ours:-?} against ${theirs:-?}, ratio $(ratio_of "$ours" "$theirs")"
  echo "  the handshake alone:   ${ours_bare:-?} against ${theirs_bare:-?}, ratio $(ratio_of "$ours_bare" "$theirs_bare")"
  echo "targets:"
  echo "  POST /resize at 64 connections, HTTPS/1.1 >= 0.95 x HTTP: $ratio -> $(verdict "$(awk -v r="$ratio" 'BEGIN {print (r >= 0.95)}')")"
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  exit 0
fi

echo "== engine without HTTP ($cores threads = the processors the service uses)"
"$build/bench/throughput" --seconds "$seconds" --threads "$cores" --input "$input" | tee "$log.engine"
engine="$(awk -v n="$cores" '$1 == "threads" && $2 == n {v = $3} END {print v}' "$log.engine")"
ceiling="$(grep '^ceiling:' "$log.engine")"
[[ -n "$engine" ]] || { echo "http_bench: no engine figure" >&2; exit 1; }

start_server

post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
for conns in 1 8 64; do
  run "POST /resize" "$conns" "$log.post$conns" "${post[@]}"
done
run "GET /health" 64 "$log.health" "$base/health"

echo
echo "== summary (engine all-core: $engine images/s on $cores threads)"
printf '%-13s %5s %11s %9s %9s %12s %7s %9s\n' \
  route conns requests/s p50 p99 "peak RSS MB" errors "/ engine"
declare -A rate peak
failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r label conns rps p50 p99 mb errors <<<"$row"
  ratio="-"
  if [[ "$label" == POST* ]]; then
    ratio="$(awk -v r="$rps" -v e="$engine" 'BEGIN {printf "%.3f", r / e}')"
    rate[$conns]="$ratio"
    peak[$conns]="${mb%% *}"
  fi
  failed=$((failed + errors))
  printf '%-13s %5s %11s %9s %9s %12s %7s %9s\n' "$label" "$conns" "$rps" "$p50" "$p99" "$mb" "$errors" "$ratio"
done

echo
echo "targets:"
for conns in 8 64; do
  echo "  HTTP at $conns connections >= 0.90 x engine all-core: ${rate[$conns]}" \
    "-> $(verdict "$(awk -v r="${rate[$conns]}" 'BEGIN {print (r >= 0.90)}')")"
done
echo "  peak RSS at 64 connections < 200 MB: ${peak[64]} MB" \
  "-> $(verdict "$(awk -v m="${peak[64]}" 'BEGIN {print (m < 200)}')")"
echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
echo "  $ceiling (the engine's own ceiling in one process)"

trap - EXIT
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=""
echo
echo "server: stopped by SIGTERM, exit status $status"
if [[ -s "$log.stderr" ]]; then
  echo "server standard error ($log.stderr), last lines:"
  tail -5 "$log.stderr"
fi
