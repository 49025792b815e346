#!/usr/bin/env bash
# Hand-run benchmark of uploads over a path with a round trip: curl POSTs a
# body of random bytes to /info over HTTPS through bench/delay_line.py, over
# HTTP/2 and over HTTP/1.1, the runs interleaved h2, h1, h1, h2, h2, h1; the
# figure of each is the median of its three. First 50 MB at 100 ms, then
# 20 MB at 20 ms. /info reads the body whole and answers 406 (not an image):
# a run counts only with that answer, the whole body sent (curl's
# size_upload) and curl's exit status 0. -http-read-timeout and
# -http-write-timeout are raised to 900 s (over HTTP/2 the write deadline runs
# from the request's headers), so that a slow upload is timed, not cut. Prints every run, the medians, the
# ratio HTTP/2 / HTTP/1.1 and the target: at most 1.25.
#   bench/upload_delay.sh [--build DIR]
# --build DIR measures the release tree DIR as it is (bench/lib.sh).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
case "${1:-}" in
  --build) bench_build="$2" ;;
  "") ;;
  *) echo "usage: bench/upload_delay.sh [--build DIR]" >&2; exit 2 ;;
esac

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_prepare upload_delay
tmp="$(mktemp -d)"
proxy=""
stop() {
  local pid
  for pid in "$proxy" "$server"; do
    [[ -n "$pid" ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap stop EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" >/dev/null 2>&1
"$build/tessarind" -a 127.0.0.1 -p "$port" -certfile "$tmp/cert.pem" -keyfile "$tmp/key.pem" \
  -max-allowed-size 100000000 -http-read-timeout 900 -http-write-timeout 900 >/dev/null 2>"$log.stderr" &
server=$!
bench_wait_for "the service" "$server" curl -fs --cacert "$tmp/cert.pem" "https://127.0.0.1:$port/health"

# upload <h1|h2> <body file> <proxy port>: one run; prints "seconds status
# bytes-sent curl-status".
upload() {
  local flag=--http1.1 out code=0
  [[ "$1" == h2 ]] && flag=--http2
  out="$(curl -sS "$flag" --cacert "$tmp/cert.pem" --max-time 900 -o /dev/null \
    -H "content-type: application/octet-stream" --data-binary "@$2" \
    -w '%{time_total} %{http_code} %{size_upload}' "https://127.0.0.1:$3/info" 2>>"$log.curl")" || code=$?
  echo "${out:-- 000 0} $code"
}
median() { printf '%s\n' "$@" | sort -g | awk 'NR == 2 {printf "%.2f", $1}'; }

summary=()
verdicts=()
for spec in "50000000 100" "20000000 20"; do
  read -r size rtt <<<"$spec"
  head -c "$size" /dev/urandom >"$tmp/body"
  proxy_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "$root/bench/delay_line.py" --listen "$proxy_port" --to "$port" --rtt-ms "$rtt" >"$tmp/proxy.out" &
  proxy=$!
  bench_wait_for "the delay line" "$proxy" grep -q listening "$tmp/proxy.out"
  echo
  echo "== $((size / 1000000)) MB to POST /info over HTTPS, $rtt ms round trip"
  declare -A times=([h1]="" [h2]="")
  bad=0
  for proto in h2 h1 h1 h2 h2 h1; do
    read -r seconds status sent code <<<"$(upload "$proto" "$tmp/body" "$proxy_port")"
    echo "  $proto: $(printf %.2f "$seconds") s, status $status, $sent of $size bytes sent, curl exit $code"
    [[ "$status" == 406 && "$sent" == "$size" && "$code" == 0 ]] || bad=$((bad + 1))
    times[$proto]+="$seconds "
  done
  kill -TERM "$proxy" && wait "$proxy" || true
  proxy=""
  # shellcheck disable=SC2086
  h1="$(median ${times[h1]})" h2="$(median ${times[h2]})"
  ratio="$(awk -v a="$h2" -v b="$h1" 'BEGIN {printf "%.2f", a / b}')"
  summary+=("$((size / 1000000)) MB at $rtt ms: HTTP/2 $h2 s, HTTP/1.1 $h1 s (medians of 3), HTTP/2 / HTTP/1.1 $ratio")
  met="$(awk -v r="$ratio" 'BEGIN {print (r <= 1.25) ? "met" : "NOT MET"}')"
  verdicts+=("$((size / 1000000)) MB at $rtt ms: HTTP/2 / HTTP/1.1 <= 1.25: $ratio -> $met; runs not whole or failed: $bad")
done

echo
echo "== summary"
printf '  %s\n' "${summary[@]}"
echo "targets:"
printf '  %s\n' "${verdicts[@]}"
