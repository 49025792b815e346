#!/usr/bin/env bash
# Hand-run end-to-end benchmark of the image service over HTTP against the
# engine's own throughput. Builds a release tree, measures the engine without
# HTTP (bench/throughput: the same job on all cores, in threads and in N
# single-thread processes, N the processor count), then runs wrk on POST
# /resize?width=300&quality=80 with a 1920 x 1080 JPEG body at 1, 8 and 64
# connections and GET /health at 64 connections as the floor, each run on a
# fresh start of the service binary with default options on a free loopback
# port. Then the same for a 4000 x 3000 JPEG: the engine in N processes, and
# POST /resize at 64 connections. Per run it takes the service process's peak
# resident memory (VmHWM, reset through clear_refs before each run: needs
# root), the highest proportional and resident set sizes summed over the
# service and its worker processes (Pss and Rss of smaps_rollup, sampled every
# 0.5 s: needs root too) and their processor time per request. Prints a table
# and the targets, each against the engine in N processes of the same photo:
# POST at 64 connections at least 0.90 of it, at 8 connections 0.85, the
# 4000 x 3000 POST 0.95; the summed PSS at 64 connections below 350 MB, the
# service process's peak RSS below 200 MB; no failed request.
# With BASELINE naming another build of the service (an older one, say), the
# POST runs at 1, 8 and 64 connections run against it as well, interleaved
# with the service's own, and it prints the ratios service / baseline:
# requests/s at 1 connection (target at least 1.00, within the noise) and p99
# at 64 connections (target at most 1.00).
#   [BASELINE=path/to/tessarind] bench/http_bench.sh [duration per run, default 10s]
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
# With --remote it measures the remote source: the service with
# -enable-url-source, a static origin on loopback (Debian's nginx, with its
# own configuration in the build tree, a few workers, kept connections)
# serving the same JPEG, and at 64 connections POST /resize (the body) against
# GET /resize?...&url=<origin>/photo.jpg, interleaved POST, GET, GET, POST. It
# prints requests/s and p99, the ratio GET / POST (target at least 0.97) and,
# per GET run, the requests the origin served against the distinct
# connections they came on (from its access log): kept connections mean far
# fewer connections than requests.
#   bench/http_bench.sh --remote [duration per run, default 10s]
#
# With --starvation it measures what slow origins cost the other requests:
# POST /resize at 8 connections, then GET /health at 4, each run without and
# with 1,000 requests in flight throughout to an origin that answers after
# 20 s with a small JPEG (bench/slow_fetches.py for both sides: the 1,000
# clients start over those 20 s, so that about fifty answers come each second
# rather than all at once), interleaved without, with, with, without, on a
# fresh service each time. Every run first warms the fetch path (GET
# /resize?...&url= from an origin of the same script that answers at once,
# 2 s at 8 connections). It prints requests/s and p99 of both with their
# ratios (targets: throughput at least 0.95 of the run without, for POST and
# for GET /health alike; p99 shown), the service's thread count during the
# slow runs, and its memory per waiting fetch: the service process's resident
# size (VmRSS) with the fetches held, once all have started, less its size
# right before they started (after the warm-up), divided by the slow requests
# it holds (a service that caps the fetches at once holds more requests than
# the origin sees fetches). The descriptor limit is raised for the service
# and both clients (bench/lib.sh); it must leave room for four descriptors
# per slow fetch.
#   bench/http_bench.sh --starvation [duration per run, default 10s]
#
# With --mount it measures the mounted-directory source: the service with
# -mount on a directory holding the same JPEG, and at 64 connections POST
# /resize (the body) against GET /resize?...&file=photo.jpg, interleaved
# POST, GET, GET, POST. It prints the ratio GET / POST (target at least 0.98).
#   bench/http_bench.sh --mount [duration per run, default 10s]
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
mode=default
case "${1:-}" in
  --middleware | --remote | --starvation | --mount | --https) mode="${1#--}"; shift ;;
esac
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

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_prepare http_bench
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ready_headers=()  # what the readiness check on /health sends

# The binary start_server starts: the service of this tree unless changed.
binary="$build/tessarind"
# start_server [flags...]: the binary on the free port; the access log
# (standard output) is not kept.
start_server() {
  "$binary" -a 127.0.0.1 -p "$port" "$@" >/dev/null 2>"$log.stderr" &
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
  stop_status=0
  wait "$server" 2>/dev/null || stop_status=$?
  server=""
}
# Other processes started here (origins, background load): stopped at the end.
children=()
stop_children() {
  local pid
  for pid in "${children[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  children=()
}
trap 'stop_server; stop_children' EXIT

# Starts a new peak for the server's resident memory; false when it cannot.
reset_peak() { echo 5 2>/dev/null >"/proc/$server/clear_refs"; }
peak_mb() { awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$server/status"; }
# The server's children: its image workers (none for a server without them).
server_children() { cat /proc/"$server"/task/*/children 2>/dev/null || true; }
# The processor time so far (user and system, in clock ticks) of the server
# and of its children, those alive now and those it has reaped. The fields
# are counted from the end of the command name, which may hold spaces.
cpu_ticks() {
  local pid
  {
    sed 's/.*) //' "/proc/$server/stat" | awk '{print $12 + $13 + $14 + $15}'
    for pid in $(server_children); do
      sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}' || true
    done
  } | awk '{t += $1} END {print t + 0}'
}
# The proportional and the resident set size (kB) summed over the server and
# its children: "pss rss".
tree_memory() {
  local pid
  for pid in "$server" $(server_children); do
    cat "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done | awk '/^Pss:/ {p += $2} /^Rss:/ {r += $2} END {print p + 0, r + 0}'
}
# When set, run() samples tree_memory every 0.5 s during the measured run and
# adds the highest sums (MB) to its row: "|pss|rss" ("|-|-" otherwise).
sample_memory=""
tick="$(getconf CLK_TCK)"

rows=()
# run <label> <connections> <output file> <wrk arguments...>: warm-up, then the
# measured run. Besides wrk's figures it keeps the processor time per request
# of the server and its workers: less swayed than requests/s by other work on
# the machine.
run() {
  local label="$1" conns="$2" out="$3"
  shift 3
  local threads=$((conns < 8 ? conns : 8))
  wrk -c"$conns" -t"$threads" -d"$warmup" "$@" >/dev/null
  local peak_note=""
  reset_peak || peak_note=" (since start)"
  echo
  echo "== $label, $conns connections, $duration"
  local ticks sampler="" memory="-|-"
  if [[ -n "$sample_memory" ]]; then
    while kill -0 "$server" 2>/dev/null; do
      sleep 0.5 &
      tree_memory
      wait $!
    done >"$out.memory" &
    sampler=$!
  fi
  ticks="$(cpu_ticks)"
  wrk -c"$conns" -t"$threads" -d"$duration" --latency "$@" | tee "$out"
  ticks=$(($(cpu_ticks) - ticks))
  if [[ -n "$sampler" ]]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    memory="$(awk '$1 > p {p = $1} $2 > r {r = $2} END {printf "%.1f|%.1f", p / 1024, r / 1024}' "$out.memory")"
  fi
  local rps p50 p99 socket non2xx cpu
  cpu="$(awk -v t="$ticks" -v hz="$tick" '/ requests in / {printf "%.2f", ($1 > 0 ? t * 1000 / hz / $1 : 0)}' "$out")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$out")"
  p50="$(awk '$1 == "50%" {print $2}' "$out")"
  p99="$(awk '$1 == "99%" {print $2}' "$out")"
  socket="$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$out")"
  if grep -q '^post_image: non-2xx responses:' "$out"; then
    non2xx="$(awk '/^post_image: non-2xx responses:/ {print $4}' "$out")"
  else
    non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$out")"
  fi
  rows+=("$label|$conns|$rps|$p50|$p99|$(peak_mb)$peak_note|$((${socket:-0} + ${non2xx:-0}))|$cpu|$memory")
}

verdict() { awk -v ok="$1" 'BEGIN {print (ok ? "met" : "NOT MET")}'; }

# A latency as wrk prints it (850.00us, 12.34ms, 1.20s, 2.00m) in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    printf "%.2f", (u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v)
  }'
}

# summary <title>: the table of the runs so far; leaves in rps_of, p99_of
# (milliseconds) and cpu_of (milliseconds per request) the mean per label over
# its runs, in failed the failed requests of all.
declare -A rps_of p99_of cpu_of
# mean <mean of n> <next value> <n>: the mean of the n + 1.
mean() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {print (a * n + b) / (n + 1)}'; }
failed=0
summary() {
  local -A runs_of
  local row label conns rps p50 p99 mb errors cpu n
  echo
  echo "== summary: $1"
  printf '%-24s %5s %11s %9s %9s %12s %7s %11s\n' route conns requests/s p50 p99 "peak RSS MB" errors "CPU ms/req"
  for row in "${rows[@]}"; do
    IFS='|' read -r label conns rps p50 p99 mb errors cpu _ <<<"$row"
    n="${runs_of[$label]:-0}"
    rps_of[$label]="$(mean "${rps_of[$label]:-0}" "$rps" "$n")"
    p99_of[$label]="$(mean "${p99_of[$label]:-0}" "$(to_ms "$p99")" "$n")"
    cpu_of[$label]="$(mean "${cpu_of[$label]:-0}" "$cpu" "$n")"
    runs_of[$label]=$((n + 1))
    failed=$((failed + errors))
    printf '%-24s %5s %11s %9s %9s %12s %7s %11s\n' "$label" "$conns" "$rps" "$p50" "$p99" "$mb" "$errors" "$cpu"
  done
}

# compare <what> <label> <base label> <target>: the ratio of label's mean
# requests/s to the base's, which must reach the target, and of their p99
# (shown; with a target when a fifth argument gives one, as the most allowed).
compare() {
  local ratio lat
  ratio="$(awk -v a="${rps_of[$2]}" -v b="${rps_of[$3]}" 'BEGIN {printf "%.3f", a / b}')"
  lat="$(awk -v a="${p99_of[$2]}" -v b="${p99_of[$3]}" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')"
  echo "  $1 requests/s >= $4: $ratio -> $(verdict "$(awk -v r="$ratio" -v t="$4" 'BEGIN {print (r >= t)}')")"
  if [[ -n "${5:-}" ]]; then
    echo "  $1 p99 <= $5: $lat (${p99_of[$2]} ms against ${p99_of[$3]} ms)" \
      "-> $(verdict "$(awk -v r="$lat" -v t="$5" 'BEGIN {print (r <= t)}')")"
  else
    echo "  $1 p99: $lat (${p99_of[$2]} ms against ${p99_of[$3]} ms)"
  fi
  echo "  $1 processor time per request: ${cpu_of[$2]} ms against ${cpu_of[$3]} ms"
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

# handshake_rate <label> <host:port> <output file> [s_time arguments...]: new
# TLS handshakes per second of one client (openssl s_time -new).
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

  summary "HTTPS against plain HTTP"
  ratio_of() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN {print (b > 0 ? sprintf("%.3f", a / b) : "?")}'; }
  echo
  echo "new TLS handshakes/s of one client, tessarind against openssl s_server:"
  echo "  each with GET /health: ${ours:-?} against ${theirs:-?}, ratio $(ratio_of "$ours" "$theirs")"
  echo "  the handshake alone:   ${ours_bare:-?} against ${theirs_bare:-?}, ratio $(ratio_of "$ours_bare" "$theirs_bare")"
  echo "targets (HTTPS / HTTP):"
  compare "POST /resize at 64 connections" "POST /resize https" "POST /resize http" 0.95
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  exit 0
fi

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

  summary "middleware none against all"
  echo
  echo "targets (with every middleware / with none):"
  compare "GET /health at 64 connections" "GET /health all" "GET /health none" 0.90
  compare "POST /resize at 64 connections" "POST /resize all" "POST /resize none" 0.98
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  exit 0
fi

# stop_child <pid>: ends one of the children and forgets it.
stop_child() {
  local pid kept=()
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for pid in "${children[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
  children=("${kept[@]}")
}


# start_nginx <dir> <port> <file>: Debian's nginx in the foreground as a
# static origin serving <file> as /photo.jpg on 127.0.0.1:<port>, with its
# configuration, logs and temporary files under <dir>. Its access log has one
# line per request: the connection's serial number, the request's number on
# that connection, the status, the URI.
start_nginx() {
  local dir="$1" origin_port="$2" user=""
  command -v nginx >/dev/null || { echo "http_bench: nginx is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  [[ -n "$dir" ]] || exit 1
  rm -rf "$dir"
  mkdir -p "$dir/www" "$dir/tmp"
  cp "$3" "$dir/www/photo.jpg"
  [[ "$(id -u)" != 0 ]] || user="user nobody nogroup;"
  cat >"$dir/nginx.conf" <<NGINX
$user
daemon off;
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  types { image/jpeg jpg; }
  log_format origin '\$connection \$connection_requests \$status \$request_uri';
  access_log $dir/access.log origin;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  sendfile on;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$origin_port backlog=1024;
    root $dir/www;
  }
}
NGINX
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  children+=($!)
  bench_wait_for nginx "$!" curl -fs -o /dev/null "http://127.0.0.1:$origin_port/photo.jpg"
}

if [[ "$mode" == remote ]]; then
  origin="$log-origin"
  origin_port="$(free_port)"
  start_nginx "$origin" "$origin_port" "$input"
  start_server -enable-url-source
  post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
  get="$base/resize?$query&url=http://127.0.0.1:$origin_port/photo.jpg"
  status="$(curl -s -o /dev/null -w '%{http_code}' "$get")"
  [[ "$status" == 200 ]] || { echo "http_bench: GET $get answered $status" >&2; exit 1; }
  origin_rows=()
  n=0
  for route in POST GET GET POST; do
    n=$((n + 1))
    if [[ "$route" == POST ]]; then
      run "POST /resize" 64 "$log.remote-post$n" "${post[@]}"
      continue
    fi
    # What the origin served during this run (its warm-up included).
    from="$(wc -l <"$origin/access.log")"
    run "GET /resize?url=" 64 "$log.remote-get$n" "$get"
    origin_rows+=("$(awk -v from="$from" 'NR > from {n++; c[$1]} END {print n " " length(c)}' "$origin/access.log")")
  done

  summary "POST /resize against GET /resize?url= (the image from nginx on 127.0.0.1)"
  echo
  echo "origin (nginx) per GET run, warm-up included:"
  for row in "${origin_rows[@]}"; do
    read -r served conns <<<"$row"
    echo "  $served requests on $conns connections" \
      "($(awk -v r="$served" -v c="$conns" 'BEGIN {printf "%.1f", r / c}') requests per connection)"
  done
  echo
  echo "targets (GET with the remote image / POST with the body):"
  compare "GET /resize?url= at 64 connections" "GET /resize?url=" "POST /resize" 0.97
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  exit 0
fi

if [[ "$mode" == mount ]]; then
  mount="$log-mount"
  rm -rf "$mount"
  mkdir -p "$mount"
  cp "$input" "$mount/photo.jpg"
  start_server -mount "$mount"
  post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
  get="$base/resize?$query&file=photo.jpg"
  status="$(curl -s -o /dev/null -w '%{http_code}' "$get")"
  [[ "$status" == 200 ]] || { echo "http_bench: GET $get answered $status" >&2; exit 1; }
  for route in POST GET GET POST; do
    if [[ "$route" == POST ]]; then
      run "POST /resize" 64 "$log.mount-post-$route" "${post[@]}"
    else
      run "GET /resize?file=" 64 "$log.mount-get-$route" "$get"
    fi
  done
  summary "POST /resize against GET /resize?file= (the image below -mount)"
  echo
  echo "targets (GET with the mounted image / POST with the body):"
  compare "GET /resize?file= at 64 connections" "GET /resize?file=" "POST /resize" 0.98
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  exit 0
fi

if [[ "$mode" == starvation ]]; then
  clients=1000
  # Each slow fetch holds a descriptor in the slow clients, two in the
  # service (its client's connection and its own to the origin) and one in
  # the origin.
  if (($(ulimit -n) < 4 * clients + 1024)); then
    echo "http_bench: a descriptor limit of $(ulimit -n) is too low for $clients slow fetches" >&2
    exit 1
  fi
  slow_port="$(free_port)"
  fast_port="$(free_port)"
  small="$log-small.jpg"
  vips thumbnail "$input" "$small" 64
  python3 "$root/bench/slow_fetches.py" origin "$slow_port" 20 "$small" 2>"$log.slow-origin.stderr" &
  children+=($!)
  bench_wait_for "the slow origin" "$!" bash -c "exec 3<>/dev/tcp/127.0.0.1/$slow_port"
  python3 "$root/bench/slow_fetches.py" origin "$fast_port" 0 "$small" 2>"$log.fast-origin.stderr" &
  children+=($!)
  bench_wait_for "the quick origin" "$!" bash -c "exec 3<>/dev/tcp/127.0.0.1/$fast_port"
  slow="$base/resize?width=32&url=http://127.0.0.1:$slow_port/photo.jpg"
  fast="$base/resize?width=32&url=http://127.0.0.1:$fast_port/photo.jpg"
  post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
  rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
  # The slow requests start over 20 s and last through both measured runs.
  ramp=20
  slow_seconds=$((ramp + 2 + 2 * (${warmup%s} + seconds) + 5))
  slow_rows=()
  n=0
  for setup in without with with without; do
    n=$((n + 1))
    start_server -enable-url-source
    # The fetch path warmed (the client, its loop, the image work on the
    # small JPEG), so that the resident size before the slow fetches holds
    # what every fetch needs anyway.
    status="$(curl -s -o /dev/null -w '%{http_code}' "$fast")"
    [[ "$status" == 200 ]] || { echo "http_bench: GET $fast answered $status" >&2; exit 1; }
    wrk -c8 -t8 -d"$warmup" "$fast" >"$log.starve-warm$n"
    sleep 1
    if [[ "$setup" == with ]]; then
      before="$(rss_kb)"
      python3 "$root/bench/slow_fetches.py" load "$slow" "$clients" "$ramp" "$slow_seconds" >"$log.slow$n" &
      load=$!
      children+=("$load")
      sleep $((ramp + 2))
      in_flight="$(ss -Htn state established "( dport = :$slow_port )" | wc -l)"
      # The slow clients' requests the service holds (no other client is
      # connected now), those not yet sent to the origin included.
      waiting="$(ss -Htn state established "( sport = :$port )" | wc -l)"
      held="$(rss_kb)"
      # The service's threads, once a second while the load lasts.
      while kill -0 "$load" 2>/dev/null; do
        awk '/^Threads:/ {print $2}' "/proc/$server/status" 2>/dev/null || true
        sleep 1
      done >"$log.threads$n" &
      sampler=$!
      children+=("$sampler")
    fi
    run "POST /resize $setup" 8 "$log.starve-post$n" "${post[@]}"
    run "GET /health $setup" 4 "$log.starve-health$n" "$base/health"
    if [[ "$setup" == with ]]; then
      still="$(ss -Htn state established "( dport = :$slow_port )" | wc -l)"
      stop_child "$load"
      stop_child "$sampler"
      per_fetch="$(awk -v b="$before" -v h="$held" -v n="$waiting" 'BEGIN {printf "%.1f", (n > 0 ? (h - b) / n : 0)}')"
      slow_rows+=("$waiting|$in_flight|$still|$(sort -n "$log.threads$n" | awk '{a[NR] = $1} END {print a[1] "|" a[NR]}')|$((before / 1024))|$((held / 1024))|$per_fetch|$(cat "$log.slow$n")")
    fi
    stop_server
  done

  summary "POST /resize (8 connections) and GET /health (4) without and with $clients slow fetches"
  echo
  echo "slow runs: the slow requests the service holds once all have started; the fetches from the slow origin in flight"
  echo "then and at the end; the service's threads (least-most); its VmRSS before the slow requests and with them held,"
  echo "and the difference per request held; the slow clients' tally:"
  for row in "${slow_rows[@]}"; do
    IFS='|' read -r waiting first last least most before_mb held_mb per tally <<<"$row"
    echo "  $waiting held, $first in flight, then $last; threads $least-$most;" \
      "RSS $before_mb MB -> $held_mb MB, $per kB per waiting fetch; $tally"
  done
  echo
  echo "targets (with the slow requests / without):"
  compare "POST /resize" "POST /resize with" "POST /resize without" 0.95
  compare "GET /health" "GET /health with" "GET /health without" 0.95
  echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
  slow_failed="$(for row in "${slow_rows[@]}"; do echo "${row##*|}"; done | awk '{f += $4 + $6} END {print f + 0}')"
  echo "  no failed slow fetch (non-2xx or error): $slow_failed failed -> $(verdict "$((slow_failed == 0))")"
  exit 0
fi

# The default mode: the service against the engine's ceiling, N single-thread
# processes, measured on the same photo in the same run.
if [[ -n "${BASELINE:-}" ]]; then
  [[ -x "$BASELINE" && ! -d "$BASELINE" ]] || { echo "http_bench: BASELINE=$BASELINE is no executable" >&2; exit 2; }
  BASELINE="$(cd "$(dirname "$BASELINE")" && pwd)/$(basename "$BASELINE")"
fi

# engine <photo> <output file>: bench/throughput on the photo; leaves its
# images/s in N single-thread processes in engine_rate, in N threads in
# engine_threads.
engine() {
  echo "== engine without HTTP on $(basename "$1") ($cores = the processors the service uses)"
  "$build/bench/throughput" --seconds "$seconds" --threads "$cores" --input "$1" | tee "$2"
  engine_rate="$(awk -v n="$cores" '$1 == "processes" && $2 == n {v = $3} END {print v}' "$2")"
  engine_threads="$(awk -v n="$cores" '$1 == "threads" && $2 == n {v = $3} END {print v}' "$2")"
  [[ -n "$engine_rate" && -n "$engine_threads" ]] || { echo "http_bench: no engine figure" >&2; exit 1; }
}
engine "$input" "$log.engine"
engine="$engine_rate"
engine_1080_threads="$engine_threads"

sample_memory=1
stops=()  # "<label>: <exit status>" of every server stopped by SIGTERM
# measure <service|baseline> <label> <connections> <output file> <wrk
# arguments...>: one run on a fresh start of the binary.
measure() {
  if [[ "$1" == baseline ]]; then binary="$BASELINE"; else binary="$build/tessarind"; fi
  shift
  start_server
  run "$@"
  stop_server
  stops+=("$1 at $2: $stop_status")
  if [[ -s "$log.stderr" ]]; then
    { echo "== $1, $2 connections"; cat "$log.stderr"; } >>"$log.stderr-all"
  fi
}
rm -f "$log.stderr-all"

post=(-s "$root/bench/post_image.lua" "$base/resize?$query" -- "$input")
binaries=(service)
[[ -z "${BASELINE:-}" ]] || binaries+=(baseline)
# Interleaved with the baseline, so that drift of the machine weighs on both.
for conns in 1 8 64; do
  for which in "${binaries[@]}"; do
    if [[ "$which" == baseline ]]; then label="baseline POST /resize"; else label="POST /resize"; fi
    measure "$which" "$label" "$conns" "$log.$which-post$conns" "${post[@]}"
  done
done
measure service "GET /health" 64 "$log.health" "$base/health"

big="$log-4000x3000.jpg"
"$build/bench/throughput" --width 4000 --height 3000 --write-input "$big"
echo
engine "$big" "$log.engine-4000x3000"
engine_big="$engine_rate"
measure service "POST /resize 4000x3000" 64 "$log.post-4000x3000" \
  -s "$root/bench/post_image.lua" "$base/resize?$query" -- "$big"

echo
echo "== summary (engine on $cores processors, images/s: 1920 x 1080 $engine in processes," \
  "$engine_1080_threads in threads; 4000 x 3000 $engine_big in processes)"
format='%-22s %5s %11s %9s %9s %12s %9s %9s %7s %9s %11s\n'
# shellcheck disable=SC2059
printf "$format" route conns requests/s p50 p99 "peak RSS MB" "PSS all" "RSS all" errors "/ engine" "CPU ms/req"
declare -A rate rps p99 peak pss rss
failed=0
baseline_failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r label conns r p50 p mb errors cpu ps rs <<<"$row"
  ratio="-"
  case "$label" in
    *4000x3000) ratio="$(awk -v r="$r" -v e="$engine_big" 'BEGIN {printf "%.3f", r / e}')" ;;
    *POST*) ratio="$(awk -v r="$r" -v e="$engine" 'BEGIN {printf "%.3f", r / e}')" ;;
  esac
  key="$label $conns"
  rate[$key]="$ratio"
  rps[$key]="$r"
  p99[$key]="$(to_ms "$p")"
  peak[$key]="${mb%% *}"
  pss[$key]="$ps"
  rss[$key]="$rs"
  if [[ "$label" == baseline* ]]; then
    baseline_failed=$((baseline_failed + errors))
  else
    failed=$((failed + errors))
  fi
  # shellcheck disable=SC2059
  printf "$format" "$label" "$conns" "$r" "$p50" "$p" "$mb" "$ps" "$rs" "$errors" "$ratio" "$cpu"
done
echo "peak RSS MB: the server process alone (VmHWM); PSS all, RSS all: the highest sums (MB) over"
echo "the server and its worker processes, sampled every 0.5 s; CPU ms/req: theirs together"

at_least() { verdict "$(awk -v r="$1" -v t="$2" 'BEGIN {print (r >= t)}')"; }
echo
echo "targets:"
for conns in 64 8; do
  target="$( ((conns == 64)) && echo 0.90 || echo 0.85)"
  echo "  POST /resize at $conns connections >= $target x engine in $cores processes:" \
    "${rate[POST /resize $conns]} -> $(at_least "${rate[POST /resize $conns]}" "$target")"
done
echo "  4000 x 3000 POST /resize at 64 connections >= 0.95 x engine in $cores processes:" \
  "${rate[POST /resize 4000x3000 64]} -> $(at_least "${rate[POST /resize 4000x3000 64]}" 0.95)"
echo "  PSS of the service and its workers at 64 connections < 350 MB: ${pss[POST /resize 64]} MB" \
  "(RSS summed ${rss[POST /resize 64]} MB) -> $(verdict "$(awk -v m="${pss[POST /resize 64]}" 'BEGIN {print (m < 350)}')")"
echo "  peak RSS of the service process alone at 64 connections < 200 MB: ${peak[POST /resize 64]} MB" \
  "-> $(verdict "$(awk -v m="${peak[POST /resize 64]}" 'BEGIN {print (m < 200)}')")"
echo "  no failed request: $failed failed -> $(verdict "$((failed == 0))")"
if [[ -n "${BASELINE:-}" ]]; then
  one="$(awk -v a="${rps[POST /resize 1]}" -v b="${rps[baseline POST /resize 1]}" 'BEGIN {printf "%.3f", a / b}')"
  tail99="$(awk -v a="${p99[POST /resize 64]}" -v b="${p99[baseline POST /resize 64]}" 'BEGIN {printf "%.3f", a / b}')"
  echo "against BASELINE=$BASELINE (service / baseline):"
  echo "  requests/s at 1 connection >= 1.00 (within the noise): $one" \
    "(${rps[POST /resize 1]} against ${rps[baseline POST /resize 1]}) -> $(at_least "$one" 1.00)"
  echo "  p99 at 64 connections <= 1.00: $tail99 (${p99[POST /resize 64]} ms against" \
    "${p99[baseline POST /resize 64]} ms) -> $(verdict "$(awk -v r="$tail99" 'BEGIN {print (r <= 1.00)}')")"
  echo "  requests/s at 64 connections: $(awk -v a="${rps[POST /resize 64]}" -v b="${rps[baseline POST /resize 64]}" \
    'BEGIN {printf "%.3f", a / b}'); PSS at 64 connections: ${pss[POST /resize 64]} MB against" \
    "${pss[baseline POST /resize 64]} MB"
  ((baseline_failed == 0)) || echo "  the baseline failed $baseline_failed requests"
fi
echo "  $(grep '^ceiling:' "$log.engine") (what one process leaves of the engine, 1920 x 1080)"

echo
echo "servers stopped by SIGTERM, exit status:"
printf '  %s\n' "${stops[@]}"
if [[ -s "$log.stderr-all" ]]; then
  echo "their standard error ($log.stderr-all), last lines:"
  tail -5 "$log.stderr-all"
fi
